// info, check, dump and map on store files of a host, sound and damaged.
#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

using nlohmann::json;

class StoreCommandsTest : public TToolTest {};

TEST_F(StoreCommandsTest, InfoReportsHeaderTypesHolesAndRecords) {
  const std::string file = MakeStoreFile();
  const std::string before = ReadFileBytes(file);
  TToolRun run = Jxdb({"info", file, "--json"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  json info = json::parse(run.Out);
  TRawFile raw(file);
  EXPECT_EQ(info["header"]["database_name"], "store");
  EXPECT_EQ(info["header"]["signature_ok"], true);
  EXPECT_EQ(info["header"]["file_size"], raw.Header().FileSize);
  EXPECT_EQ(info["chain"]["state"], "complete");
  EXPECT_EQ(info["chain"]["items"], raw.Chain().size());
  ASSERT_EQ(info["types"].size(), 2u);
  EXPECT_EQ(info["types"][0]["name"], "Note");
  // Six notes were added and two erased, so both the count and the records met in the chain must
  // be 4.
  EXPECT_EQ(info["types"][0]["count"], 4);
  EXPECT_EQ(info["types"][0]["records_in_chain"], 4);
  EXPECT_EQ(info["types"][0]["first"], raw.Info(NOTE).First);
  EXPECT_EQ(info["types"][1]["name"], "Log");
  EXPECT_EQ(info["types"][1]["sequential"], true);
  EXPECT_EQ(info["types"][1]["count"], 3);
  // The two erased notes and the tail of the file.
  uint64_t holeBytes = 0, holes = 0;
  for (unsigned o : raw.Chain())
    if (raw.Item(o).Type == TYPE_HOLE) {
      ++holes;
      holeBytes += raw.Item(o).AllocatedSize;
    }
  // Note 3 lies between the erased notes 2 and 4, which keeps their holes from touching: two holes
  // plus the tail make 3.
  EXPECT_EQ(holes, 3u);
  EXPECT_EQ(info["free_space"]["holes"], holes);
  EXPECT_EQ(info["free_space"]["bytes"], holeBytes);
  uint64_t classBytes = 0;
  // The classes split the free bytes among them, so their sum must come to the same total, with no
  // hole missed or counted twice.
  for (const json& c : info["free_space"]["classes"]) classBytes += c["bytes"].get<uint64_t>();
  EXPECT_EQ(classBytes, holeBytes);
  EXPECT_GT(info["free_space"]["fragmentation"].get<double>(), 0.0);
  EXPECT_EQ(info["records"]["records"], 7);
  // Read-only: not a byte changed, not even the closed mark.
  EXPECT_EQ(ReadFileBytes(file), before);

  run = Jxdb({"info", file});
  ASSERT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("database name store"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("sequential"), std::string::npos);
  EXPECT_NE(run.Out.find("fragmentation"), std::string::npos);
}

TEST_F(StoreCommandsTest, InfoChecksAGivenNameAndRefusesWhatIsNoDatabase) {
  const std::string file = MakeStoreFile();
  EXPECT_EQ(Jxdb({"info", file, "--name", "store"}).ExitCode, 0);
  TToolRun run = Jxdb({"info", file, "--name", "other"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("named 'store'"), std::string::npos) << run.Err;
  EXPECT_TRUE(run.Out.empty());

  WriteFileBytes(File("short"), std::string(100, 'x'));
  EXPECT_EQ(Jxdb({"info", File("short")}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"info", File("missing")}).ExitCode, 2);
}

TEST_F(StoreCommandsTest, CheckExitCodesFollowTheVerdict) {
  const std::string file = MakeStoreFile();
  TToolRun run = Jxdb({"check", file});
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_NE(run.Out.find("clean"), std::string::npos);

  TRawFile raw(file);
  // The stored count goes from 4 to 6 while the chain still holds 4 notes, a mismatch that leaves
  // the items themselves whole. Save must come before the run, as the tool reads the file from
  // disk.
  raw.Info(NOTE).Count += 2;
  raw.Save();
  run = Jxdb({"check", file, "--json"});
  EXPECT_EQ(run.ExitCode, 1);
  json report = json::parse(run.Out);
  EXPECT_EQ(report["clean"], false);
  ASSERT_FALSE(report["findings"].empty());
  EXPECT_EQ(report["findings"][0]["kind"], "count");
  run = Jxdb({"check", file});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Out.find("offset "), std::string::npos);

  // Cannot be read at all: missing, too short for a header, someone else's bytes.
  EXPECT_EQ(Jxdb({"check", File("missing")}).ExitCode, 2);
  WriteFileBytes(File("short"), "JxDataBase1");
  EXPECT_EQ(Jxdb({"check", File("short")}).ExitCode, 2);
  // 8192 bytes are more than a header needs, so here the content and not the length must make the
  // file unreadable.
  WriteFileBytes(File("foreign"), std::string(8192, '\x5a'));
  run = Jxdb({"check", File("foreign"), "--json"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(json::parse(run.Out)["readable"], false);
}

TEST_F(StoreCommandsTest, DumpListsEveryItemAndDecodesVariableData) {
  const std::string file = MakeStoreFile();
  TRawFile raw(file);
  TToolRun run = Jxdb({"dump", file});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Each item's line starts with its offset, right-aligned to ten columns and followed by two
  // spaces: 284 has seven spaces before it. The leading line break ties the match to a line start,
  // so the same digits elsewhere in the dump do not count.
  for (unsigned o : raw.Chain())
    EXPECT_NE(run.Out.find("\n" + std::string(10 - std::to_string(o).size(), ' ') +
                           std::to_string(o) + "  "),
              std::string::npos)
        << "no line for " << o;
  // The length 7 takes in the six characters of the text and its closing zero.
  EXPECT_NE(run.Out.find("tag 1, 7 bytes: \"note 1\""), std::string::npos) << run.Out;
  // The last byte of the binary entry is the note's number, so 01 singles out the first note.
  EXPECT_NE(run.Out.find("tag 7, 4 bytes: 00 01 ff 01"), std::string::npos);
  EXPECT_EQ(run.Out.find("\"note 2\""), std::string::npos);  // erased

  run = Jxdb({"dump", file, "--type", "Log"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("log entry 3"), std::string::npos);
  EXPECT_EQ(run.Out.find("note"), std::string::npos);
  EXPECT_EQ(Jxdb({"dump", file, "--type", "Nothing"}).ExitCode, 2);

  const unsigned log = raw.ItemsOfType(LOG)[1];
  run = Jxdb({"dump", file, "--offset", std::to_string(log)});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("log entry 2"), std::string::npos);
  EXPECT_EQ(run.Out.find("log entry 1"), std::string::npos);
  // One byte past an item's start is no item of the chain, and that gives 1, where the unknown
  // type name above gives 2.
  EXPECT_EQ(Jxdb({"dump", file, "--offset", std::to_string(log + 1)}).ExitCode, 1);
}

// What an XML parser sees of an SVG file: elements with their attributes, in document order.
struct TElement {
  std::string Name;
  std::map<std::string, std::string> Attributes;
  std::string Parent;  // the id of the nearest enclosing element that has one
};

struct TXmlDocument {
  std::vector<TElement> Elements;
  // A stack with one entry for each open element. An element without an id repeats the entry below
  // it, so back() is the nearest id at any depth.
  std::vector<std::string> OpenIds;
  bool WellFormed = false;
  std::string Error;
};

TXmlDocument ParseXml(const std::string& text) {
  TXmlDocument document;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  // The handlers capture nothing, since Expat takes plain function pointers; they reach the
  // document through this pointer, which must be set before parsing.
  XML_SetUserData(parser, &document);
  XML_SetElementHandler(
      parser,
      [](void* user, const XML_Char* name, const XML_Char** attributes) {
        auto* doc = static_cast<TXmlDocument*>(user);
        // Parent is taken before the element's own entry is pushed, otherwise an element with an
        // id would name itself as its parent.
        TElement element{name, {}, doc->OpenIds.empty() ? "" : doc->OpenIds.back()};
        for (int i = 0; attributes[i]; i += 2)
          element.Attributes[attributes[i]] = attributes[i + 1];
        // A rect without an id inside the group cells pushes cells again, so an element inside the
        // rect still has cells as Parent. Pushing for every element keeps the pop in the end
        // handler balanced.
        doc->OpenIds.push_back(element.Attributes.count("id") ? element.Attributes["id"]
                                                              : element.Parent);
        doc->Elements.push_back(element);
      },
      [](void* user, const XML_Char*) { static_cast<TXmlDocument*>(user)->OpenIds.pop_back(); });
  // The last argument marks this as the final piece, so an element left open at the end counts as
  // an error.
  document.WellFormed =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!document.WellFormed) document.Error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return document;
}

TEST_F(StoreCommandsTest, MapDrawsEveryCellAndALegend) {
  const std::string file = MakeStoreFile();
  TToolRun run = Jxdb({"map", file, "--svg", File("map.svg")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  TXmlDocument svg = ParseXml(ReadFileBytes(File("map.svg")));
  ASSERT_TRUE(svg.WellFormed) << svg.Error;
  ASSERT_FALSE(svg.Elements.empty());
  EXPECT_EQ(svg.Elements[0].Name, "svg");
  EXPECT_EQ(svg.Elements[0].Attributes["xmlns"], "http://www.w3.org/2000/svg");

  TRawFile raw(file);
  const unsigned fileSize = raw.Header().FileSize;
  const TElement* band = nullptr;
  std::vector<const TElement*> cells;
  std::set<std::string> legend;
  for (const TElement& element : svg.Elements) {
    if (element.Name == "g" && element.Attributes.count("id") &&
        element.Attributes.at("id") == "cells")
      band = &element;
    if (element.Name == "rect" && element.Parent == "cells") cells.push_back(&element);
    if (element.Name == "g" && element.Parent == "legend")
      legend.insert(element.Attributes.at("data-kind"));
  }
  ASSERT_NE(band, nullptr);
  EXPECT_EQ(band->Attributes.at("data-start"), "284");
  EXPECT_EQ(band->Attributes.at("data-end"), std::to_string(fileSize));
  const unsigned perCell = std::stoul(band->Attributes.at("data-bytes-per-cell"));
  // Rounded up so that a last, partly filled cell counts: 3812 bytes at 16 per cell give (3812 +
  // 15) / 16 = 239 cells, the last with 4 bytes. A wrong number ends the test here, before the
  // cells are used by index.
  ASSERT_EQ(cells.size(), (fileSize - HEADER_SIZE + perCell - 1) / perCell);
  // Cells follow each other from 284, each coloured after the item that covers it most.
  for (size_t i = 0; i < cells.size(); ++i)
    EXPECT_EQ(cells[i]->Attributes.at("data-offset"), std::to_string(HEADER_SIZE + i * perCell));
  EXPECT_EQ(cells.front()->Attributes.at("data-kind"), "table");  // registered first, at 284
  EXPECT_EQ(cells.back()->Attributes.at("data-kind"), "hole");    // the tail of the file
  // type-0 stands for the notes and type-1 for the log entries. The set drops repeats, and a sound
  // file has no unreadable kind.
  EXPECT_EQ(legend, (std::set<std::string>{"table", "hole", "type-0", "type-1"}));
}

TEST_F(StoreCommandsTest, MapMarksWhatTheChainDoesNotCover) {
  const std::string file = MakeStoreFile();
  TRawFile raw(file);
  const unsigned broken = raw.ItemsOfType(NOTE)[1];
  // A size of zero gives a walk along the chain no next offset, so everything from this note on
  // cannot be reached from the start.
  raw.Item(broken).AllocatedSize = 0;
  raw.Save();
  ASSERT_EQ(Jxdb({"map", file, "--svg", File("map.svg")}).ExitCode, 0);
  TXmlDocument svg = ParseXml(ReadFileBytes(File("map.svg")));
  ASSERT_TRUE(svg.WellFormed) << svg.Error;
  bool unreadable = false;
  for (const TElement& element : svg.Elements)
    unreadable |= element.Name == "rect" && element.Parent == "cells" &&
                  element.Attributes.at("data-kind") == "unreadable";
  EXPECT_TRUE(unreadable);
}

}  // namespace
}  // namespace jxdb::test
