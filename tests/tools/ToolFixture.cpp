/*
 * Builds the store file for the tool tests with the database library itself, and lets go of the
 * database before the caller can use the returned path.
 */
#include "ToolFixture.h"

#include "jxdb/database/Database.h"
#include "jxdb/database/RecordMaker.h"

namespace jxdb::test {

std::string TToolTest::MakeStoreFile(const std::string& name) {
  const std::string path = File(name);
  TDatabase db(TFileName(path.c_str()), "store", OPEN_WRITE, 4096);
  // The types must get the numbers 0 and 1 in this order, as the records below are made with NOTE
  // and LOG.
  EXPECT_EQ(db.RegisterType("Note", 0), NOTE);
  EXPECT_EQ(db.RegisterType("Log", RECORD_INFO_SEQUENTIAL), LOG);
  std::vector<unsigned> notes;
  for (int i = 1; i <= 6; ++i) {
    TRecordMaker maker(NOTE, 32, nullptr);
    const std::string text = "note " + std::to_string(i);
    maker.AppendVarString(VAR_TAG_NAME, text.c_str());
    // The last byte tells the notes apart in a dump.
    const unsigned char binary[] = {0x00, 0x01, 0xFF, static_cast<unsigned char>(i)};
    maker.AppendVarData(7, binary, sizeof binary);
    maker.AppendVarStop();
    notes.push_back(db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr())));
  }
  for (int i = 1; i <= 3; ++i) {
    TRecordMaker maker(LOG, 28, nullptr);
    maker.AppendVarString(2, ("log entry " + std::to_string(i)).c_str());
    maker.AppendVarStop();
    db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  }
  db.EraseRecord(notes[1]);
  db.EraseRecord(notes[3]);
  return path;
}

}  // namespace jxdb::test
