// The message id a call raises, for tables of expected errors.
#pragma once
#include "jxdb/common/Exception.h"

namespace jxdb::test {

// The id of the TException that call raises; 0 when it raises none.
template <class F>
unsigned MessageOf(F&& call) {
  try {
    call();
  } catch (const TException& e) {
    return e.GetMessageId();
  }
  return 0;
}

}  // namespace jxdb::test
