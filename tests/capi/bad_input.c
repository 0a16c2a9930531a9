/* Bad input through the C boundary: null handles and pointers, wrong lengths and offsets, a
 * handle of the wrong kind, a closed handle, damaged files. Each must give its status and a
 * message, never a crash, a leak or JXDB_E_UNEXPECTED; the sanitizer build runs it too.
 *
 *   bad_input DIR
 */
#include <jxdb/c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The one result of the whole program: Expect, EXPECT and TRY print what went wrong and add one
   here, and the checks go on, so one run reports every mismatch. main turns it into the exit code,
   0 for none and 1 otherwise. */
static int failures = 0;

/* Checks the message along with the status: after JXDB_OK the message must be empty, after an
   error it must not be. A call that gives the expected error but leaves an empty message therefore
   fails too. */
static void Expect(int line, const char* what, int status, int expected) {
  if (status == expected && (status == JXDB_OK) == (jxdb_errmsg()[0] == '\0')) return;
  printf("line %d: %s: status %d, expected %d; message '%s'\n", line, what, status, expected,
         jxdb_errmsg());
  ++failures;
}
/* The call is an argument, so it has finished before Expect asks for jxdb_errmsg(), and the
   message read there belongs to this call. Its source text goes into the report. */
#define EXPECT_STATUS(expected, call) Expect(__LINE__, #call, (call), (expected))
#define OK(call) EXPECT_STATUS(JXDB_OK, call)
/* A bare if, not wrapped in do and while: it can be the body of a loop, as in the walker test, but
   must not stand before an else. */
#define EXPECT(condition)                          \
  if (!(condition)) {                              \
    printf("line %d: %s\n", __LINE__, #condition); \
    ++failures;                                    \
  }

/* Keeps nothing, as only the status of the walk matters. The null-handle test passes it too, so
   that the handle is the one bad argument there. */
static int JXDB_CALL VisitNothing(const jxdb_entry* entry, void* user) {
  (void)entry;
  (void)user;
  return 0;
}

static int JXDB_CALL VisitRecord(uint32_t offset, void* user) {
  (void)offset;
  (void)user;
  return 0;
}

/* Whether status is one a damaged file may give: success, or one of the library's ids. */
static int IsLibraryStatus(int status) {
  /* An id outside these two ends counts as a failure in Exercise, so the range has to follow the
     library's ids when they grow. */
  return status == JXDB_OK ||
         (status >= JXDB_E_FILE_NOT_GROWN_NO_VIEW && status <= JXDB_E_WRITER_ELSEWHERE);
}

/* Gives -1 for a file that cannot be opened. In main that fails the length check and leaves the
   spoiling loop with no rounds. */
static long FileLength(const char* path) {
  FILE* f = fopen(path, "rb");
  long length;
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  length = ftell(f);
  fclose(f);
  return length;
}

/* Overwrites in place: mode r+b keeps the other bytes and the length, where wb would empty the
   file. Exit code 2 tells a failed setup from failed checks, which give 1. */
static void Patch(const char* path, long offset, const void* bytes, size_t size) {
  FILE* f = fopen(path, "r+b");
  if (f == NULL) exit(2);
  fseek(f, offset, SEEK_SET);
  fwrite(bytes, 1, size, f);
  fclose(f);
}

/* The target is emptied first, so each copy starts whole and damage from an earlier round does not
   add up. */
static void CopyFile(const char* from, const char* to) {
  char buffer[65536];
  size_t n;
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  if (in == NULL || out == NULL) exit(2);
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, out);
  /* Both files are closed before the return because Patch opens the copy again at once and must
     find all of it written. */
  fclose(in);
  fclose(out);
}

/* A tree with a few notes and a store type with one record; returns an item's offset. */
static uint32_t MakeSample(const char* path, uint32_t* record) {
  jxdb_db* db = NULL;
  jxdb_node node;
  int16_t type = -1;
  char value[256];
  int i;
  /* main makes the sample twice at the same path, the second time after its tests have changed the
     first one, so the old file has to go. */
  remove(path);
  memset(value, 'v', sizeof value);
  OK(jxdb_tree_open(path, NULL, JXDB_OPEN_WRITE, 0, &db));
  for (i = 0; i < 12; ++i) {
    char name[64];
    snprintf(name, sizeof name, "folder%d/note%d", i % 3, i);
    /* Lengths run from 0 to 220 bytes, within the 256 of value, and note0 is empty. The remainder
       by 3 puts four notes in each folder: i = 4 gives folder1/note4 with 80 bytes, the item that
       the later tests use. */
    OK(jxdb_tree_put(db, name, value, (size_t)(20 * i)));
  }
  OK(jxdb_register_type(db, "capi.bad", 0, &type));
  OK(jxdb_add_record(db, type, "fixed", 5, record));
  /* The record goes by pointer because growing it may move it; the caller's offset is then the new
     one. */
  OK(jxdb_set_var(db, record, 4, value, 100));
  /* Asked after the last change, so the offset is the one that holds in the closed file, where
     main patches it. */
  OK(jxdb_tree_stat(db, "folder1/note4", &node));
  OK(jxdb_close(db));
  jxdb_release(db);
  return node.offset;
}

/* Every call a host makes of a tree, on a file that may be damaged: each gives a status of the
 * library; returns how many succeeded. */
static int Exercise(const char* path) {
  jxdb_db* db = NULL;
  int succeeded = 0, status, found = 0, more = 0;
  void* value = NULL;
  size_t size = 0, count = 0;
  jxdb_entry* entries = NULL;
  jxdb_finding* findings = NULL;
  jxdb_walker* walker = NULL;
  jxdb_entry entry;
  jxdb_info info;
  int16_t type = -1;
  uint32_t offset = 0;
/* Leaves the result in status for the if or loop that follows, and counts successes in succeeded.
   Any error of the library is accepted here, since what a spoilt byte breaks differs from file to
   file. */
#define TRY(call)                                                         \
  do {                                                                    \
    status = (call);                                                      \
    if (!IsLibraryStatus(status)) {                                       \
      printf("%s: %s gave %d: %s\n", path, #call, status, jxdb_errmsg()); \
      ++failures;                                                         \
    }                                                                     \
    succeeded += status == JXDB_OK;                                       \
  } while (0)
  TRY(jxdb_tree_open(path, NULL, JXDB_OPEN_WRITE, 0, &db));
  /* A refused open is a proper end for a damaged file. Only this path returns 0, as a successful
     open has already counted one, and main tells opened files from refused ones by that. */
  if (status != JXDB_OK) return 0;
  TRY(jxdb_get_info(db, &info));
  TRY(jxdb_check(db, 20, &findings, &count));
  /* No test of the status is needed: the pointer starts null, and jxdb_free takes null. */
  jxdb_free(findings);
  TRY(jxdb_tree_list(db, "folder1", &entries, &count));
  jxdb_free(entries);
  TRY(jxdb_tree_walk(db, "/", 1, VisitNothing, NULL, NULL));
  TRY(jxdb_tree_walker_open(db, "/", 1, &walker));
  if (status == JXDB_OK) {
    /* Bounds the walk to 1000 calls, should damaged links lead it in a circle. The sound sample
       has 15 entries, 3 folders and 12 notes, so it ends long before. */
    int steps = 0;
    do TRY(jxdb_walker_next(walker, &entry, &more));
    while (status == JXDB_OK && more && ++steps < 1000);
    jxdb_walker_free(walker);
  }
  TRY(jxdb_tree_get(db, "folder1/note4", &value, &size, &found));
  jxdb_free(value);
  TRY(jxdb_find_type(db, "capi.bad", &type));
  /* The type is tested beside the status, so a lookup that succeeds without finding the name,
     perhaps because the name was spoilt, skips the record calls. */
  if (status == JXDB_OK && type >= 0) {
    TRY(jxdb_for_each_record(db, type, VisitRecord, NULL, &offset));
    /* The null output makes this a refused call even on a sound file; it adds nothing to the
       count. */
    TRY(jxdb_finder_open(db, type, NULL));
  }
  /* The changes come after the reads, which thus meet the damage as it was made. Each change works
     on a different top folder, so on a sound file none takes away what a later one needs. */
  TRY(jxdb_tree_put(db, "folder1/note4", "changed", 7));
  TRY(jxdb_tree_put(db, "folder9/new", "new", 3));
  TRY(jxdb_tree_rename(db, "folder0", "renamed", NULL));
  TRY(jxdb_tree_remove(db, "folder2", 1, NULL));
  TRY(jxdb_compact(db, NULL));
  TRY(jxdb_commit(db));
  TRY(jxdb_close(db));
  jxdb_release(db);
#undef TRY
  return succeeded;
}

/* Runs the groups in an order that matters: the store must not exist until the opening tests are
   done, and the sample must stay whole until the last copy is made from it. Handles are set back
   to null after release, so that a later failed open can be seen to leave them null. */
int main(int argc, char** argv) {
  char path[1024], store[1024], damaged[1024], garbage[1024];
  jxdb_db* db = NULL;
  jxdb_db* tree = NULL;
  jxdb_info info;
  jxdb_node node;
  jxdb_attributes attributes;
  jxdb_entry entry;
  jxdb_entry* entries = NULL;
  jxdb_finding* findings = NULL;
  jxdb_type_info* types = NULL;
  jxdb_finder* finder = NULL;
  jxdb_walker* walker = NULL;
  void* data = NULL;
  size_t size = 0, count = 0;
  int found = 0, more = 0;
  int16_t type = -1;
  uint32_t offset = 0, record = 0, item;
  char buffer[64], name[32];
  long length, at;
  int spoilt = 0, opened = 0;

  if (argc != 2) return 2;
  snprintf(path, sizeof path, "%s/bad-tree.jxdb", argv[1]);
  snprintf(store, sizeof store, "%s/bad-store.jxdb", argv[1]);
  snprintf(damaged, sizeof damaged, "%s/bad-damaged.jxdb", argv[1]);
  snprintf(garbage, sizeof garbage, "%s/bad-garbage.jxdb", argv[1]);
  /* A store left by an earlier run would turn the missing-file and no-initial-size checks below
     into successful opens. */
  remove(store);
  memset(&attributes, 0, sizeof attributes);

  /* Null handles: every kind of call. */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_commit(NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_rollback(NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_refresh(NULL, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_close(NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_get_info(NULL, &info));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_register_type(NULL, "t", 0, &type));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(NULL, 0, NULL, 0, &offset));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_read(NULL, 0, buffer, 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(NULL, "a", "b", 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_walk(NULL, "/", 1, VisitNothing, NULL, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_check(NULL, 10, &findings, &count));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_compact(NULL, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_finder_next(NULL, &offset));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_walker_next(NULL, &entry, &more));
  /* These four give no status; the test is that null does nothing and the program goes on. */
  jxdb_release(NULL);
  jxdb_free(NULL);
  jxdb_finder_free(NULL);
  jxdb_walker_free(NULL);

  /* Null pointers and bad arguments of opening. */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_open(NULL, "x", JXDB_OPEN_WRITE, 4096, &db));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_open(store, "x", JXDB_OPEN_WRITE, 4096, NULL));
  EXPECT_STATUS(JXDB_E_NAME_TOO_LONG,
                jxdb_open(store, "a name of thirty-two bytes or more", JXDB_OPEN_WRITE, 4096, &db));
  EXPECT(db == NULL);
  /* Creating a plain store needs a size here, while jxdb_tree_open in MakeSample creates its file
     with 0. */
  EXPECT_STATUS(JXDB_E_NO_INITIAL_SIZE, jxdb_open(store, "x", JXDB_OPEN_WRITE, 0, &db));
  EXPECT_STATUS(JXDB_E_MISSING_READ_ONLY, jxdb_open(store, "x", 0, 4096, &db));
  EXPECT_STATUS(JXDB_E_MISSING_READ_ONLY, jxdb_read_name(store, name));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_read_name(NULL, name));
  EXPECT_STATUS(JXDB_E_MISSING_READ_ONLY, jxdb_backup(store, path, 1, NULL));

  /* A plain store: a tree call is refused, and so are bad records, types and lengths. */
  OK(jxdb_open(store, "bad", JXDB_OPEN_WRITE, 4096, &db));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(db, "a", "b", 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_walker_open(db, "/", 1, &walker));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_register_type(db, NULL, 0, &type));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_register_type(db, "t", 0, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT,
                jxdb_register_type(db, "a type name that does not fit", 0, &type));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(db, 0, "x", 1, &offset)); /* no type */
  /* Comes after the add above on purpose: until now type 0 was unregistered and had to be refused. */
  OK(jxdb_register_type(db, "t", 0, &type));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(db, type, NULL, 4, &offset));
  /* The buffer has 64 bytes, so the length must be refused before any data is read. A record's
     base size is 16 bits wide and includes the header, which 70000 bytes cannot fit. */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(db, type, buffer, 70000, &offset));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(db, type, buffer, 4, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(db, (int16_t)-2, buffer, 4, &offset));
  OK(jxdb_add_record(db, type, "abcd", 4, &record));
  /* An entry with tag 0 would end the chain and hide the entries after it. */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_set_var(db, &record, 0, "x", 1)); /* tag 0 */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_set_var(db, &record, 1, NULL, 5));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_set_var(db, NULL, 1, "x", 1));
  {
    /* Offsets that name no record: the header, inside a record, past the end, the type table. */
    const uint32_t offsets[] = {0, 5, 284 + 1, record + 1, 0x7fffffffu, 0xffffffffu};
    size_t i;
    for (i = 0; i < sizeof offsets / sizeof offsets[0]; ++i) {
      /* A copy for each round, because the last two calls take the offset by pointer and could
         write to it. All six calls must be refused, so every offset meets an unchanged store. */
      uint32_t bad = offsets[i];
      jxdb_record_info recordInfo;
      EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_erase_record(db, bad));
      EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_record_info_get(db, bad, &recordInfo));
      EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_record_copy(db, bad, &data, &size));
      EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_get_var(db, bad, 1, &data, &size, &found));
      EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_set_var(db, &bad, 1, "x", 1));
      EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_update_record(db, &bad, "x", 1));
    }
  }
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_read(db, 0, NULL, 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_read(db, 4090, buffer, 7)); /* passes the end */
  /* In 32 bits 0xffffffff + 1 wraps to 0, so a range check on such a sum would let this read pass.
     The next line tries the same with the length. */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_read(db, 0xffffffffu, buffer, 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_read(db, 0, buffer, (size_t)-1));
  /* The counterpart of the refused read of 7: 4090 + 6 is exactly 4096, the end of the file, and
     is allowed. */
  OK(jxdb_read(db, 4090, buffer, 6));
  EXPECT_STATUS(JXDB_E_READ_ONLY, jxdb_rollback(db)); /* not journaled */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_for_each_record(db, type, NULL, NULL, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_for_each_record(db, 55, VisitRecord, NULL, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_finder_open(db, type, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_list_types(db, NULL, &count));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_check(db, 10, NULL, &count));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_get_info(db, NULL));
  /* Stays open across the close of db below, to show that its next step is then refused. */
  OK(jxdb_finder_open(db, type, &finder));
  /* A second writer of the same file, in this process; with the fallback it reads. Another
   * database name is refused unless any name is accepted. */
  EXPECT_STATUS(JXDB_E_WRITER_ELSEWHERE, jxdb_open(store, "bad", JXDB_OPEN_WRITE, 4096, &tree));
  OK(jxdb_open(store, "bad", JXDB_OPEN_WRITE | JXDB_OPEN_READ_ONLY_FALLBACK, 4096, &tree));
  OK(jxdb_get_info(tree, &info));
  EXPECT(info.read_only == 1 && info.journaled == 0);
  EXPECT_STATUS(JXDB_E_READ_ONLY, jxdb_add_record(tree, type, "x", 1, &offset));
  jxdb_release(tree);
  tree = NULL;
  EXPECT_STATUS(JXDB_E_BAD_FILE, jxdb_open(store, "other", 0, 4096, &tree));
  OK(jxdb_open(store, "other", JXDB_OPEN_ANY_NAME, 4096, &tree));
  OK(jxdb_get_info(tree, &info));
  /* The name reported is the one stored in the file, not the "other" that was asked for. */
  EXPECT(strcmp(info.name, "bad") == 0);
  jxdb_release(tree);
  tree = NULL;

  /* The closed handle: every call but release gives JXDB_E_NOT_OPEN, the finder's too. */
  OK(jxdb_close(db));
  /* Closing twice succeeds, unlike closing a null handle. */
  OK(jxdb_close(db));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_commit(db));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_get_info(db, &info));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_add_record(db, type, "x", 1, &offset));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_read(db, 0, buffer, 1));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_list_types(db, &types, &count));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_check(db, 10, &findings, &count));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_compact(db, NULL));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_finder_next(finder, &offset));
  jxdb_finder_free(finder);
  jxdb_release(db);
  db = NULL;

  /* A tree: bad paths, null outputs, and a walker whose handle closes under it. */
  item = MakeSample(path, &record);
  OK(jxdb_tree_open(path, NULL, JXDB_OPEN_WRITE, 0, &tree));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(tree, NULL, "x", 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(tree, "a/b", NULL, 3));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(tree, "", "x", 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(tree, "a/../b", "x", 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_put(tree, "folder1/note4/below", "x", 1));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_get(tree, "folder1/note4", NULL, &size, &found));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_get(tree, "folder1/note4", &data, &size, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_get(tree, ".", &data, &size, &found));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_stat(tree, "folder1", NULL));
  /* The attributes are valid, zeroed at the start, so the refusal is due to the path naming a
     folder. */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_set_attributes(tree, "folder1", &attributes));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_set_attributes(tree, "folder1/note4", NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_list(tree, "folder1/note4", &entries, &count));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_list(tree, "missing", &entries, &count));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_walk(tree, "/", 1, NULL, NULL, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_move(tree, "missing", "folder1", 0));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_move(tree, "folder1", NULL, 0));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_rename(tree, "folder1", "a/b", NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_rename(tree, "/", "root", NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_tree_remove(tree, "/", 0, NULL));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_erase_record(tree, item + 1));
  /* The offset is a real record this time, but the item still hangs in its folder, and the plain
     erase would leave the tree's links behind. Hence a status of its own. */
  EXPECT_STATUS(JXDB_E_TREE_ERASE_ATTACHED, jxdb_erase_record(tree, item));
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_add_record(tree, 1, "x", 1, &offset)); /* tree type */
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_set_var(tree, &item, 2, "x", 1));
  /* Asking about a missing path succeeds and says so in kind, while listing or moving one is an
     error. */
  OK(jxdb_tree_stat(tree, "nothing/here", &node));
  EXPECT(node.kind == JXDB_NODE_NONE);
  {
    /* A folder removed while a walker still has it to visit is refused, not read. */
    int steps = 0, status = JXDB_OK;
    OK(jxdb_tree_walker_open(tree, "/", 1, &walker));
    OK(jxdb_walker_next(walker, &entry, &more));
    EXPECT(more == 1 && strcmp(entry.path, "folder2") == 0);
    OK(jxdb_tree_remove(tree, "folder1", 1, NULL));
    /* The cap of 20 exceeds the 15 entries of the sample. The last status is kept for the check
       below, which wants the walk to have stopped at the removed folder with an error and not at
       its normal end. */
    while (steps++ < 20 && (status = jxdb_walker_next(walker, &entry, &more)) == JXDB_OK && more)
      EXPECT(strncmp(entry.path, "folder1/", 8) != 0);
    EXPECT(status == JXDB_E_BAD_ARGUMENT);
    jxdb_walker_free(walker);
  }
  OK(jxdb_tree_walker_open(tree, "/", 1, &walker));
  OK(jxdb_walker_next(walker, &entry, &more));
  EXPECT(more == 1);
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_walker_next(walker, NULL, &more));
  OK(jxdb_close(tree));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_walker_next(walker, &entry, &more));
  EXPECT_STATUS(JXDB_E_NOT_OPEN, jxdb_tree_put(tree, "a", "b", 1));
  jxdb_walker_free(walker);
  jxdb_release(tree);
  tree = NULL;

  /* Damaged files, made from a new sample (the walk above removed a folder). A foreign file is
   * refused at the open. */
  item = MakeSample(path, &record);
  {
    char junk[4096];
    FILE* f = fopen(garbage, "wb");
    memset(junk, 'x', sizeof junk);
    fwrite(junk, 1, sizeof junk, f);
    fclose(f);
  }
  EXPECT_STATUS(JXDB_E_BAD_FILE, jxdb_tree_open(garbage, NULL, JXDB_OPEN_WRITE, 0, &tree));
  EXPECT_STATUS(JXDB_E_BAD_FILE, jxdb_read_name(garbage, name));
  EXPECT_STATUS(JXDB_E_BAD_FILE, jxdb_backup(garbage, damaged, 1, NULL));
  /* Accepting any name waives only the comparison of names; the file must still be a database. */
  EXPECT_STATUS(JXDB_E_BAD_FILE, jxdb_tree_open(garbage, NULL, JXDB_OPEN_ANY_NAME, 0, &tree));
  EXPECT(tree == NULL);
  EXPECT_STATUS(JXDB_E_BAD_ARGUMENT, jxdb_backup(path, path, 1, NULL));

  /* A list link into nowhere: the checker reports it, removing the item reports damage. */
  CopyFile(path, damaged);
  {
    const uint32_t nowhere = 0x7ffffff0u;
    /* A record's offset is its position in the file, so it can be used for the patch directly. */
    Patch(damaged, (long)item + 16, &nowhere, sizeof nowhere); /* Next of the item */
  }
  OK(jxdb_tree_open(damaged, NULL, JXDB_OPEN_WRITE, 0, &tree));
  /* Damage found is no failure of the check: the status is JXDB_OK and the findings carry the
     news. */
  OK(jxdb_check(tree, 50, &findings, &count));
  EXPECT(count > 0);
  {
    size_t i;
    int list = 0;
    /* One finding of this kind is enough; the same bad link may bring others with it. */
    for (i = 0; i < count; ++i) list |= findings[i].kind == JXDB_CHECK_LIST;
    EXPECT(list);
  }
  jxdb_free(findings);
  EXPECT_STATUS(JXDB_E_DAMAGED, jxdb_compact(tree, NULL)); /* refused before anything moves */
  EXPECT_STATUS(JXDB_E_DAMAGED, jxdb_tree_remove(tree, "folder1/note4", 0, NULL));
  jxdb_release(tree);
  tree = NULL;

  /* Every 61st byte of the file spoilt in turn: every call gives a status of the library. */
  length = FileLength(path);
  EXPECT(length > 4096);
  for (at = 0; at < length; at += 61) {
    const unsigned char bytes[4] = {0xff, 0x7f, 0x01, 0x80};
    CopyFile(path, damaged);
    /* As 61 leaves 1 when divided by 4, the rounds take the four values in turn: offsets 0, 61,
       122 and 183 get 0xff, 0x7f, 0x01 and 0x80. */
    Patch(damaged, at, bytes + (at % 4), 1);
    opened += Exercise(damaged) > 0;
    ++spoilt;
  }
  printf("%d files with one byte spoilt: %d opened, none crashed\n", spoilt, opened);
  /* Must follow the loop, since Exercise changes the file it is given and every damaged copy is
     made from this one. */
  EXPECT(Exercise(path) > 10); /* the sound file works through all of it */

  printf("%s\n", failures == 0 ? "bad input: every call gave its status" : "FAILED");
  return failures == 0 ? 0 : 1;
}
