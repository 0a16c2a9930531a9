// <jxdb/c.h> compiled on its own as C++: the declarations keep C linkage.
#include <jxdb/c.h>

#include <type_traits>

static_assert(std::is_same_v<decltype(&jxdb_open),
                             int(JXDB_CALL*)(const char*, const char*, int, uint32_t, jxdb_db**)>,
              "jxdb_open has the documented signature");
static_assert(sizeof(jxdb_info) == 72 && sizeof(jxdb_node) == 40, "layouts as documented");
