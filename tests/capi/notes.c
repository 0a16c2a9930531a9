/* A host in C99 of <jxdb/c.h> alone: a tree of notes with journaled commits and a rollback, a
 * store type of its own with variable data beside the tree, the checkers, compaction and a
 * backup. It checks every result itself (exit 1 on the first surprise) and prints a transcript
 * that depends on nothing but the calls: the Windows build run under Wine must print the same
 * and write the same bytes (.ci/stages/windows.sh compares them).
 *
 *   notes DIR    writes DIR/notes.jxdb and DIR/notes-copy.jxdb
 */
#include <jxdb/c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void Fail(int line, const char* what, int status) {
  printf("FAILED at line %d: %s: status %d: %s\n", line, what, status, jxdb_errmsg());
  exit(1);
}

#define CALL(call)                                          \
  do {                                                      \
    int status_ = (call);                                   \
    if (status_ != JXDB_OK) Fail(__LINE__, #call, status_); \
  } while (0)
#define EXPECT(condition)                            \
  do {                                               \
    if (!(condition)) Fail(__LINE__, #condition, 0); \
  } while (0)
/* A call that must fail with the status given, and does nothing else. */
#define REFUSED(status, call)                                                          \
  do {                                                                                 \
    int status_ = (call);                                                              \
    if (status_ != (status)) Fail(__LINE__, #call " (expected " #status ")", status_); \
    EXPECT(jxdb_errmsg()[0] != '\0');                                                  \
    printf("refused as expected: %d (%s)\n", status_, jxdb_status_text(status_));      \
  } while (0)

/* The attributes of every note: fixed, so that both platforms write the same bytes. */
static jxdb_attributes Attributes(int64_t size, int64_t mtime) {
  jxdb_attributes attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.size = size;
  attributes.mtime = mtime;
  attributes.mode = 0644;
  attributes.kind = JXDB_ITEM_KIND_VALUE;
  return attributes;
}

static void Put(jxdb_db* db, const char* path, const char* value, size_t size, int64_t mtime) {
  jxdb_attributes attributes = Attributes((int64_t)size, mtime);
  CALL(jxdb_tree_put_with(db, path, value, size, &attributes));
}

/* Whether path holds exactly value (size bytes). */
static int Holds(jxdb_db* db, const char* path, const char* value, size_t size) {
  void* stored = NULL;
  size_t length = 0;
  int found = 0;
  int same;
  CALL(jxdb_tree_get(db, path, &stored, &length, &found));
  same = found && length == size && (size == 0 || memcmp(stored, value, size) == 0);
  jxdb_free(stored);
  return same;
}

static int Exists(jxdb_db* db, const char* path) {
  jxdb_node node;
  CALL(jxdb_tree_stat(db, path, &node));
  return node.kind != JXDB_NODE_NONE;
}

/* The walk's entries as one line each, into a buffer the callback and the iterator share. */
typedef struct TLines {
  char text[4096];
  size_t used;
  int entries;
} TLines;

static void AddLine(TLines* lines, const jxdb_entry* entry) {
  int written = snprintf(lines->text + lines->used, sizeof lines->text - lines->used,
                         "%*s%s %s (%s)\n", 2 * entry->depth, "", entry->name, entry->path,
                         entry->kind == JXDB_NODE_FOLDER ? "folder" : "item");
  EXPECT(written > 0 && (size_t)written < sizeof lines->text - lines->used);
  lines->used += (size_t)written;
  lines->entries++;
}

static int JXDB_CALL VisitEntry(const jxdb_entry* entry, void* user) {
  AddLine((TLines*)user, entry);
  return 0;
}

static int JXDB_CALL CountRecord(uint32_t offset, void* user) {
  (void)offset;
  ++*(int*)user;
  return 0;
}

/* The host's record type: a colour in the fixed part, a label as variable data. */
#define TAG_LABEL 3
typedef struct TTag {
  uint32_t colour;
} TTag;

static uint32_t AddTag(jxdb_db* db, int16_t type, uint32_t colour, const char* label) {
  TTag tag;
  uint32_t offset = 0;
  tag.colour = colour;
  CALL(jxdb_add_record(db, type, &tag, sizeof tag, &offset));
  CALL(jxdb_set_var(db, &offset, TAG_LABEL, label, strlen(label)));
  return offset;
}

static void PrintFindings(jxdb_db* db, const char* when) {
  jxdb_finding* findings = NULL;
  size_t count = 0, i;
  CALL(jxdb_check(db, 100, &findings, &count));
  for (i = 0; i < count; ++i)
    printf("finding (%s): offset %u kind %d: %s\n", when, (unsigned)findings[i].offset,
           (int)findings[i].kind, findings[i].message);
  printf("check %s: %u findings\n", when, (unsigned)count);
  EXPECT(count == 0);
  jxdb_free(findings);
}

int main(int argc, char** argv) {
  char file[1024], copy[1024];
  jxdb_db* db = NULL;
  jxdb_info info;
  jxdb_node node;
  TLines walked, iterated;
  jxdb_walker* walker = NULL;
  jxdb_entry entry;
  jxdb_entry* entries = NULL;
  size_t count = 0, i;
  int more = 0, renamed = 0, removed = 0, stopped = 0, records = 0;
  int16_t tagType = -1, found = -1;
  uint32_t first, second, offset, cut = 0;
  uint64_t copied = 0;
  static const char todo[] = "buy milk\0and bread"; /* a value holding a NUL */
  char name[32];

  if (argc != 2) {
    printf("usage: notes DIR\n");
    return 2;
  }
  snprintf(file, sizeof file, "%s/notes.jxdb", argv[1]);
  snprintf(copy, sizeof copy, "%s/notes-copy.jxdb", argv[1]);
  remove(file);
  remove(copy);
  printf("library %s\n", jxdb_version());

  /* A new tree, journaled: nothing reaches the file before a commit. */
  CALL(jxdb_tree_open(file, NULL, JXDB_OPEN_WRITE | JXDB_OPEN_JOURNALED, 0, &db));
  CALL(jxdb_get_info(db, &info));
  EXPECT(info.journaled == 1 && info.is_tree == 1 && info.newly_created == 1);
  CALL(jxdb_tree_mkdir(db, "notes/work", &node));
  EXPECT(node.kind == JXDB_NODE_FOLDER);
  Put(db, "notes/work/todo.txt", todo, sizeof todo - 1, 1700000000000000000);
  Put(db, "notes/home/recipe.txt", "flour, water, salt", 18, 1700000001000000000);
  Put(db, "notes/readme", "", 0, 1700000002000000000);
  CALL(jxdb_commit(db));
  printf("committed three notes\n");

  /* Changes after the commit, rolled back. */
  Put(db, "notes/draft.txt", "half a thought", 14, 1700000003000000000);
  CALL(jxdb_tree_remove(db, "notes/readme", 0, &removed));
  EXPECT(removed == 1 && Exists(db, "notes/draft.txt") && !Exists(db, "notes/readme"));
  CALL(jxdb_rollback(db));
  EXPECT(!Exists(db, "notes/draft.txt") && Exists(db, "NOTES/README"));
  EXPECT(Holds(db, "Notes/Work/TODO.txt", todo, sizeof todo - 1));
  printf("rolled back: the draft is gone, the readme is back\n");

  /* Rename, move, attributes. */
  CALL(jxdb_tree_rename(db, "notes/home", "house", &renamed));
  EXPECT(renamed == 1);
  CALL(jxdb_tree_rename(db, "notes/house", "WORK", &renamed));
  EXPECT(renamed == 0); /* another member bears that name */
  CALL(jxdb_tree_move(db, "notes/work/todo.txt", "notes/house", 0));
  {
    jxdb_attributes attributes = Attributes(18, 1700000009000000000);
    attributes.mode = 0600;
    CALL(jxdb_tree_set_attributes(db, "notes/house/todo.txt", &attributes));
  }
  CALL(jxdb_tree_stat(db, "notes/house/todo.txt", &node));
  EXPECT(node.kind == JXDB_NODE_ITEM && node.attributes.mode == 0600 &&
         node.attributes.mtime == 1700000009000000000);
  EXPECT(Holds(db, "notes/house/todo.txt", todo, sizeof todo - 1));
  CALL(jxdb_tree_stat(db, "notes/house", &node));
  EXPECT(node.kind == JXDB_NODE_FOLDER && node.folders == 0 && node.items == 2);
  REFUSED(JXDB_E_TREE_NOT_EMPTY, jxdb_tree_remove(db, "notes/house", 0, &removed));
  REFUSED(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(db, "notes/house", "x", 1)); /* a folder */
  REFUSED(JXDB_E_TREE_CYCLE, jxdb_tree_move(db, "notes", "notes/work", 0));

  /* List, then the walk in both forms, which must agree. */
  CALL(jxdb_tree_list(db, "notes", &entries, &count));
  for (i = 0; i < count; ++i) printf("list notes: %s\n", entries[i].path);
  EXPECT(count == 3);
  jxdb_free(entries);
  memset(&walked, 0, sizeof walked);
  memset(&iterated, 0, sizeof iterated);
  CALL(jxdb_tree_walk(db, "/", 1, VisitEntry, &walked, &stopped));
  EXPECT(stopped == 0);
  CALL(jxdb_tree_walker_open(db, "/", 1, &walker));
  for (;;) {
    CALL(jxdb_walker_next(walker, &entry, &more));
    if (!more) break;
    AddLine(&iterated, &entry);
  }
  jxdb_walker_free(walker);
  printf("walk:\n%s", walked.text);
  EXPECT(walked.entries == 6 && strcmp(walked.text, iterated.text) == 0);
  CALL(jxdb_commit(db));

  /* A store type of the host's own beside the tree, with variable data. */
  CALL(jxdb_register_type(db, "capi.tag", 0, &tagType));
  CALL(jxdb_find_type(db, "capi.tag", &found));
  EXPECT(found == tagType && tagType >= 2);
  first = AddTag(db, tagType, 0xff0000u, "urgent");
  second = AddTag(db, tagType, 0x00ff00u, "later");
  {
    TTag tag;
    void* label = NULL;
    size_t length = 0;
    int has = 0;
    jxdb_record_info record;
    tag.colour = 0x0000ffu;
    CALL(jxdb_update_record(db, &first, &tag, sizeof tag));
    CALL(jxdb_get_var(db, first, TAG_LABEL, &label, &length, &has));
    EXPECT(has && length == 6 && memcmp(label, "urgent", 6) == 0); /* kept by the update */
    jxdb_free(label);
    CALL(jxdb_record_info_get(db, first, &record));
    EXPECT(record.type == tagType && record.fixed_size == sizeof tag && record.checksum_ok);
    CALL(jxdb_read(db, first + 28, &tag, sizeof tag)); /* a raw read of the fixed part */
    EXPECT(tag.colour == 0x0000ffu);
    CALL(jxdb_get_var(db, second, 99, &label, &length, &has));
    EXPECT(!has && label == NULL);
  }
  CALL(jxdb_for_each_record(db, tagType, CountRecord, &records, NULL));
  EXPECT(records == 2);
  {
    jxdb_finder* finder = NULL;
    int seen = 0;
    CALL(jxdb_finder_open(db, tagType, &finder));
    for (;;) {
      CALL(jxdb_finder_next(finder, &offset));
      if (offset == 0) break;
      ++seen;
    }
    jxdb_finder_free(finder);
    EXPECT(seen == 2);
  }
  CALL(jxdb_erase_record(db, second));
  printf("tags: type %d, record at %u\n", (int)tagType, (unsigned)first);

  /* Check, compact, check again, commit. */
  CALL(jxdb_tree_remove(db, "notes/work", 1, &removed));
  PrintFindings(db, "before compaction");
  CALL(jxdb_compact(db, &cut));
  PrintFindings(db, "after compaction");
  CALL(jxdb_commit(db));
  CALL(jxdb_get_info(db, &info));
  printf("file: %u bytes, %u holes, %d types, %u bytes cut\n", (unsigned)info.file_size,
         (unsigned)info.free_holes, (int)info.type_count, (unsigned)cut);
  CALL(jxdb_close(db));
  REFUSED(JXDB_E_NOT_OPEN, jxdb_commit(db));
  jxdb_release(db);

  /* Open again read-only under whatever name the file holds. */
  CALL(jxdb_read_name(file, name));
  EXPECT(strcmp(name, "jxdb") == 0);
  CALL(jxdb_tree_open(file, "unknown", JXDB_OPEN_ANY_NAME, 0, &db));
  CALL(jxdb_get_info(db, &info));
  EXPECT(info.read_only == 1 && info.closed_cleanly == 1 && strcmp(info.name, "jxdb") == 0);
  EXPECT(Holds(db, "notes/house/todo.txt", todo, sizeof todo - 1));
  REFUSED(JXDB_E_READ_ONLY, jxdb_tree_put(db, "notes/new", "x", 1));
  jxdb_release(db);

  /* A backup, which opens and checks like the file. */
  CALL(jxdb_backup(file, copy, 0, &copied));
  REFUSED(JXDB_E_BAD_ARGUMENT, jxdb_backup(file, copy, 0, NULL));
  CALL(jxdb_tree_open(copy, NULL, 0, 0, &db));
  PrintFindings(db, "of the backup");
  EXPECT(Holds(db, "notes/house/recipe.txt", "flour, water, salt", 18));
  jxdb_release(db);
  printf("backup: %u bytes\n", (unsigned)copied);
  printf("done\n");
  return 0;
}
