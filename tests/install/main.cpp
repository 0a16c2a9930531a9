// Creates a database through the installed headers and libraries and checks what it reads back.
#include <jxdb/jxdb.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::remove(argv[1]);
  {
    jxdb::TDatabase db(argv[1], "Consumer", jxdb::OPEN_WRITE, 4096);
    db.Write(0, 156, 1234);
  }
  jxdb::TDatabase db(argv[1], "Consumer", jxdb::OPEN_WRITE, 4096);
  bool ok = !db.IsNewlyCreated() && db.ReadInt32(0, 156) == 1234 && db.ReadInt32(0, 48) == 4096 &&
            jxdb::ComputeCrc16("123456789", 9) == 0xBB3D;
  try {
    // Read-only: db holds the writer lock, which a second writer would meet before the name.
    jxdb::TDatabase other(argv[1], "Other", 0, 4096);
    ok = false;
  } catch (const jxdb::TException& e) {
    ok = ok && e.GetMessageId() == jxdb::MSG_BAD_FILE;
  }
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
