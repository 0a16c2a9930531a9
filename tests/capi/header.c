/* <jxdb/c.h> compiled on its own as strict C (C99 and C11, -Wall -Wextra -Wpedantic -Werror). */
#include <jxdb/c.h>

/* Every struct of the header is complete and its layout the one documented. */
typedef char jxdb_info_size[sizeof(jxdb_info) == 72 ? 1 : -1];
typedef char jxdb_type_info_size[sizeof(jxdb_type_info) == 36 ? 1 : -1];
typedef char jxdb_record_info_size[sizeof(jxdb_record_info) == 16 ? 1 : -1];
typedef char jxdb_attributes_size[sizeof(jxdb_attributes) == 24 ? 1 : -1];
typedef char jxdb_node_size[sizeof(jxdb_node) == 40 ? 1 : -1];

int jxdb_header_compiles(void);
int jxdb_header_compiles(void) { return JXDB_OK; }
