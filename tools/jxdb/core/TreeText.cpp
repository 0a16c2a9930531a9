#include "core/TreeText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/Output.h"
#include "jxdb/common/MbCompare.h"

namespace jxdb::tool {

namespace {

// Names as every command prints them (EscapeName): control characters, which would steer the
// terminal, and bytes that are not UTF-8 as "\xHH", which path arguments take back.
std::string Printable(const std::string& name) { return EscapeName(name); }

std::string FormatTime(int64_t nanoseconds) {
  // Whole seconds only: 1500000000 nanoseconds give 1. The text is in local time, and "?" stands
  // for a time that cannot be converted.
  time_t seconds = static_cast<time_t>(nanoseconds / 1000000000);
  struct tm parts;
  char text[32];
  if (!::localtime_r(&seconds, &parts) ||
      !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts))
    return "?";
  return text;
}

}  // namespace

std::vector<unsigned> TTreePrinter::Sorted(unsigned folder) {
  return SortedMembers(m_Tree, folder);
}

std::vector<unsigned> SortedMembers(TTreeView& tree, unsigned folder) {
  std::vector<unsigned> children = tree.GetChildren(folder);
  // Names are fetched once here, so the sort need not copy them out of the tree at each
  // comparison.
  std::vector<std::pair<std::string, unsigned>> named;
  named.reserve(children.size());
  for (unsigned child : children) named.emplace_back(tree.GetName(child), child);
  std::stable_sort(named.begin(), named.end(), [&](const auto& a, const auto& b) {
    const bool aFolder = tree.IsFolder(a.second);
    const bool bFolder = tree.IsFolder(b.second);
    if (aFolder != bFolder) return aFolder;
    int order = MbsICompare(a.first.c_str(), b.first.c_str());
    // Names that differ but compare equal are ordered by their bytes, whatever the list order was;
    // identical names keep their list order through the stable sort.
    return order != 0 ? order < 0 : a.first < b.first;
  });
  children.clear();
  for (const auto& entry : named) children.push_back(entry.second);
  return children;
}

std::string TTreePrinter::Label(unsigned offset) {
  std::string label = Printable(m_Tree.GetName(offset));
  if (m_Tree.IsFolder(offset)) {
    label += "/";
    if (m_Long) {
      int folders = 0, items = 0;
      m_Tree.GetFolderCounts(offset, folders, items);
      label += "  (" + std::to_string(folders) + " folders, " + std::to_string(items) + " items)";
    }
    return label;
  }
  const TItemFields fields = m_Tree.GetItemFields(offset);
  if (fields.Kind == ITEM_KIND_SYMLINK) label += " -> " + Printable(m_Tree.GetItemValue(offset));
  if (fields.Kind == ITEM_KIND_HARDLINK) label += " => " + Printable(m_Tree.GetItemValue(offset));
  if (fields.Kind == ITEM_KIND_SPECIAL)
    label += std::string("  (") + KindName(fields.Kind, fields.Mode) + ")";
  if (m_Long) {
    label += "  " + std::to_string(fields.Size) + " bytes, " + FormatTime(fields.MTime);
    // The stored length, as ls --json tells it: the value itself is neither read nor copied.
    unsigned stored = 0;
    m_Tree.Database().GetVarData(offset, VAR_TAG_VALUE, &stored);
    if (fields.Kind == ITEM_KIND_VALUE && static_cast<int64_t>(stored) < fields.Size)
      label += ", first " + std::to_string(stored) + " stored";
  }
  return label;
}

void TTreePrinter::PrintEntry(unsigned offset) { m_Out << Label(offset) << "\n"; }

void TTreePrinter::PrintList(unsigned folder) {
  for (unsigned child : Sorted(folder)) PrintEntry(child);
}

void TTreePrinter::PrintTree(unsigned folder, const std::string& title, int maxDepth) {
  m_Out << Printable(title) << "\n";
  PrintLevel(folder, "", 1, maxDepth);
}

void TTreePrinter::PrintLevel(unsigned folder, const std::string& prefix, int depth, int maxDepth) {
  // One frame per folder level being shown, on the heap: the depth of the tree is limited by
  // the file alone. The prefix is shared, each frame remembers how much of it is its own.
  struct TFrame {
    std::vector<unsigned> Children;
    size_t Next;
    size_t PrefixLength;
    int Depth;
  };
  std::string inner = prefix;
  std::vector<TFrame> stack;
  stack.push_back({Sorted(folder), 0, inner.size(), depth});
  while (!stack.empty()) {
    TFrame& frame = stack.back();
    if (frame.Next == frame.Children.size()) {
      stack.pop_back();
      continue;
    }
    // Next moves on before a push, so this frame resumes at the following member once the child's
    // frame is popped.
    const size_t i = frame.Next++;
    const bool last = i + 1 == frame.Children.size();
    const unsigned child = frame.Children[i];
    const int level = frame.Depth;
    // Cuts off what deeper levels added. The length counts bytes, not columns, since the bar takes
    // more than one byte.
    inner.resize(frame.PrefixLength);
    m_Out << inner << (last ? "└── " : "├── ") << Label(child) << "\n";
    if (!m_Tree.IsFolder(child)) continue;
    inner += last ? "    " : "│   ";
    // With maxDepth 1, a folder at level 1 gets the line of counts instead of its members, and an
    // empty one gets no extra line.
    if (maxDepth < 0 || level < maxDepth) {
      std::vector<unsigned> members = Sorted(child);  // before the push: frame may move
      stack.push_back({std::move(members), 0, inner.size(), level + 1});
    } else if (int folders = 0, items = 0;
               m_Tree.GetFolderCounts(child, folders, items), folders + items > 0) {
      m_Out << inner << "└── ... " << folders << (folders == 1 ? " folder, " : " folders, ")
            << items << (items == 1 ? " item" : " items") << "\n";
    }
  }
}

}  // namespace jxdb::tool
