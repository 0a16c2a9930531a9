/* <jxdb/c.h>: the C interface of the library, for C and for every language that calls C (C#,
 * Delphi, Python's ctypes, Go, Rust). C99, no C++ in it; the functions are exported from
 * libjxdb.so and jxdb.dll under these names, undecorated. docs/c-api.md shows how to use it.
 *
 * Rules for every function:
 *  - Calling convention: cdecl (JXDB_CALL), also on 32-bit Windows. C#: [DllImport("jxdb",
 *    CallingConvention = CallingConvention.Cdecl)]; Delphi: `cdecl; external 'jxdb.dll'`.
 *  - Every function that can fail returns a status: JXDB_OK (0) or a message id of the library
 *    (the JXDB_E_* below: the ids of TException, common/Exception.h, and JXDB_E_UNEXPECTED).
 *    No exception crosses this interface. Each such call sets the message of this thread:
 *    jxdb_errmsg() gives the text of the last call's failure ("" after a success), until the next
 *    call of this thread. Out-parameters are written only on success, but the calls that
 *    make a handle, finder or walker set it to null first.
 *  - Argument checks: a null handle, a null pointer where an object is required, a closed
 *    handle, a length or offset outside what it names give a status (JXDB_E_BAD_ARGUMENT,
 *    JXDB_E_NOT_OPEN), never a crash. A released handle, or a pointer to too little memory,
 *    cannot be told from a good one: those are the caller's to avoid.
 *  - Strings: names, paths and file names are NUL-terminated UTF-8 (on Windows, names in the
 *    file are the library's narrow strings, docs/windows.md; file names are UTF-8 there too).
 *    Values and variable data are bytes with an explicit length and may hold NUL.
 *  - Memory: everything the library allocates for the caller (values, copies, lists, findings)
 *    is one block, freed with jxdb_free. Strings inside a list point into its block.
 *  - Threads: one handle is used by one thread at a time; different handles on different
 *    threads are independent. The message is per thread.
 *  - The moving view: nothing here hands out pointers into the file; every read is a copy, so
 *    nothing becomes invalid when the file grows. Offsets of records may change when a record
 *    is updated (the new offset is written back through the uint32_t* given) or compacted.
 */
#ifndef JXDB_C_H
#define JXDB_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define JXDB_CALL __cdecl
#if defined(JXDB_STATIC)
#define JXDB_C_API
#elif defined(JXDB_BUILDING)
#define JXDB_C_API __declspec(dllexport)
#else
#define JXDB_C_API __declspec(dllimport)
#endif
#else
#define JXDB_CALL
#if defined(__GNUC__)
#define JXDB_C_API __attribute__((visibility("default")))
#else
#define JXDB_C_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Status codes: 0, or the library's message ids (README, "Errors") ------------------- */
#define JXDB_OK 0
#define JXDB_E_FILE_NOT_GROWN_NO_VIEW 18022 /* growth failed, no view left: only close */
#define JXDB_E_FILE_NOT_GROWN 18023         /* growth failed; nothing changed */
#define JXDB_E_BAD_FILE 18024          /* too short, foreign signature or another database name */
#define JXDB_E_READ_ONLY 18025         /* a modifying call on a read-only database */
#define JXDB_E_NO_INITIAL_SIZE 18026   /* a missing file cannot be created with growth step 0 */
#define JXDB_E_NAME_TOO_LONG 18027     /* a database name of 32 bytes or more */
#define JXDB_E_MISSING_READ_ONLY 18028 /* a missing file cannot be created read-only */
#define JXDB_E_FILE_ERROR 18029        /* the operating system refused the file */
#define JXDB_E_OUT_OF_MEMORY 18030
#define JXDB_E_BAD_ARGUMENT 18031 /* an argument the call refuses (null, length, offset, path) */
#define JXDB_E_TREE_ATTACHED 18032
#define JXDB_E_TREE_CYCLE 18033     /* a folder moved below itself */
#define JXDB_E_TREE_NOT_EMPTY 18034 /* removing a folder with members without recursion */
#define JXDB_E_TREE_ERASE_ATTACHED 18035
#define JXDB_E_NOT_OPEN 18036 /* the handle is closed */
#define JXDB_E_DAMAGED 18037  /* the file contradicts itself where the call read it */
#define JXDB_E_NAME_NOT_CONVERTIBLE 18038
#define JXDB_E_WRITER_ELSEWHERE 18039 /* open for writing by another object or process */
/* Anything else that failed inside the library (no TException): a defect to report. */
#define JXDB_E_UNEXPECTED 18099

/* --- Open modes (bits; 0 is read-only) -------------------------------------------------- */
#define JXDB_OPEN_WRITE 1
#define JXDB_OPEN_READ_ONLY_FALLBACK 4 /* with WRITE: open read-only when writing is refused */
#define JXDB_OPEN_JOURNALED 16         /* with WRITE: nothing reaches the file before jxdb_commit */
#define JXDB_OPEN_ANY_NAME 64          /* an existing file opens under the name its header holds */

/* The growth step of a new folder tree when none is chosen. */
#define JXDB_TREE_GROW_STEP 65536

/* A database or a folder tree, opened by jxdb_open or jxdb_tree_open. */
typedef struct jxdb_db jxdb_db;

/* --- The library ------------------------------------------------------------------------ */
/* "MAJOR.MINOR.PATCH" of the library; static. */
JXDB_C_API const char* JXDB_CALL jxdb_version(void);
/* The message of the last call of this thread that returned a status: "" after JXDB_OK.
 * Valid until the next call of this thread. Never null. */
JXDB_C_API const char* JXDB_CALL jxdb_errmsg(void);
/* The English text of a status (without the detail jxdb_errmsg adds); static, never null. */
JXDB_C_API const char* JXDB_CALL jxdb_status_text(int status);
/* Frees a block the library handed out; null does nothing. */
JXDB_C_API void JXDB_CALL jxdb_free(void* block);

/* --- Open and close --------------------------------------------------------------------- */
/* Opens file (created when missing, with an initial size of grow_size rounded up to 4096) as a
 * record store under the database name name (at most 31 bytes; with JXDB_OPEN_ANY_NAME an
 * existing file keeps its own, null counts as ""). mode: the JXDB_OPEN_* bits. *db gets the
 * handle, to be released with jxdb_release. Fails with the ids of the C++ constructor:
 * JXDB_E_BAD_FILE, JXDB_E_NAME_TOO_LONG, JXDB_E_NO_INITIAL_SIZE, JXDB_E_MISSING_READ_ONLY,
 * JXDB_E_FILE_ERROR, JXDB_E_WRITER_ELSEWHERE. */
JXDB_C_API int JXDB_CALL jxdb_open(const char* file, const char* name, int mode, uint32_t grow_size,
                                   jxdb_db** db);
/* Opens file as the ready-made folder tree (the jxdb tool's schema), registering its two types
 * when writable and missing. name null: "jxdb"; grow_size 0: JXDB_TREE_GROW_STEP. The handle
 * serves the jxdb_tree_* calls and every store call. Fails as jxdb_open, and with
 * JXDB_E_READ_ONLY for a read-only file that lacks the tree's types. */
JXDB_C_API int JXDB_CALL jxdb_tree_open(const char* file, const char* name, int mode,
                                        uint32_t grow_size, jxdb_db** db);
/* Closes the file (journaled: commits first; the file is closed even when that commit fails,
 * whose status is returned). The handle stays: every later call on it but jxdb_release gives
 * JXDB_E_NOT_OPEN. Closing a closed handle does nothing. */
JXDB_C_API int JXDB_CALL jxdb_close(jxdb_db* db);
/* Closes the handle when open (a commit that fails there leaves the previous commit whole) and
 * frees it. Null does nothing. The handle must not be used afterwards. */
JXDB_C_API void JXDB_CALL jxdb_release(jxdb_db* db);
/* The commit. Journaled: makes every change since the last commit durable, atomically.
 * Base mode: writes the view back to the file. Fails with JXDB_E_FILE_NOT_GROWN (disk full:
 * the file keeps the previous commit, the changes stay for another try or a rollback),
 * JXDB_E_FILE_ERROR, JXDB_E_NOT_OPEN. */
JXDB_C_API int JXDB_CALL jxdb_commit(jxdb_db* db);
/* Journaled mode: drops every change since the last commit. JXDB_E_READ_ONLY when the handle
 * is not journaled. */
JXDB_C_API int JXDB_CALL jxdb_rollback(jxdb_db* db);
/* A read-only handle of a journaled file sees one commit, the newest at its open, for as long
 * as it lives, whatever the writer does; jxdb_refresh moves it to the newest commit. changed
 * (may be null) gets 1 when the state changed, 0 when there was none newer or the handle is no
 * snapshot (a writer). Pointers into the database taken before are stale afterwards. */
JXDB_C_API int JXDB_CALL jxdb_refresh(jxdb_db* db, int* changed);

/* What an open database is; layout fixed (no padding on any platform). */
typedef struct jxdb_info {
  uint64_t free_bytes;    /* bytes on the hole lists, headers included */
  uint32_t free_holes;    /* holes on the hole lists */
  uint32_t file_size;     /* FileSize: the bytes in use */
  int32_t read_only;      /* 1 when opened read-only */
  int32_t journaled;      /* 1 when open for writing in the journaled mode */
  int32_t closed_cleanly; /* 0 when the last writer did not close it: run jxdb_check */
  int32_t newly_created;  /* 1 when this open created the file */
  int32_t is_tree;        /* 1 for a handle of jxdb_tree_open */
  int32_t type_count;     /* registered types */
  char name[32];          /* the database name in the header, NUL-terminated */
} jxdb_info;
JXDB_C_API int JXDB_CALL jxdb_get_info(jxdb_db* db, jxdb_info* info);
/* The database name in file's header, without opening it as a database (what
 * JXDB_OPEN_ANY_NAME would open it under): at most 31 bytes and a NUL into name[32]. Fails with
 * JXDB_E_MISSING_READ_ONLY, JXDB_E_FILE_ERROR, JXDB_E_BAD_FILE. */
JXDB_C_API int JXDB_CALL jxdb_read_name(const char* file, char name[32]);

/* --- Types ------------------------------------------------------------------------------ */
#define JXDB_TYPE_SEQUENTIAL 1 /* the type's list is kept in file order */

/* One entry of the type table; layout fixed. */
typedef struct jxdb_type_info {
  int32_t count;  /* the table's count of the type's records */
  uint32_t first; /* the head of its list as stored */
  int16_t type;   /* its index: the type of its records */
  uint16_t flags; /* JXDB_TYPE_SEQUENTIAL and the host's bits, as registered */
  char name[24];  /* NUL-terminated, at most 21 bytes */
} jxdb_type_info;
/* The index of the type called name (at most 21 bytes), registering it with flags when new
 * (an existing one keeps its flags). JXDB_E_BAD_ARGUMENT for a name that does not fit,
 * JXDB_E_READ_ONLY when a new one would be needed. */
JXDB_C_API int JXDB_CALL jxdb_register_type(jxdb_db* db, const char* name, uint16_t flags,
                                            int16_t* type);
/* The index of the registered type called name, -1 in *type when there is none. */
JXDB_C_API int JXDB_CALL jxdb_find_type(jxdb_db* db, const char* name, int16_t* type);
/* The registered types in index order: *types a block of *count entries (null for none), freed
 * with jxdb_free. */
JXDB_C_API int JXDB_CALL jxdb_list_types(jxdb_db* db, jxdb_type_info** types, size_t* count);

/* --- Records ---------------------------------------------------------------------------- */
/* A record is the store's 28-byte header, the host's fixed part (fixed_size bytes), then its
 * variable data: entries of (tag, bytes). The checksum covers the fixed part and the entries. */
typedef struct jxdb_record_info {
  uint32_t real_size;      /* bytes in use, header included */
  uint32_t allocated_size; /* bytes the record occupies (a multiple of 64, or the last item) */
  uint32_t fixed_size;     /* the fixed part, without the header */
  int16_t type;
  uint16_t checksum_ok; /* 1 when the stored checksum matches */
} jxdb_record_info;
/* Adds a record of type with the fixed part given (fixed may be null for fixed_size 0) and no
 * variable data; *offset gets its offset. The tree's own two types are refused here on a tree
 * handle (use jxdb_tree_*). Fails with JXDB_E_BAD_ARGUMENT (unregistered type, fixed_size above
 * 65507), JXDB_E_READ_ONLY, JXDB_E_FILE_NOT_GROWN, JXDB_E_DAMAGED. */
JXDB_C_API int JXDB_CALL jxdb_add_record(jxdb_db* db, int16_t type, const void* fixed,
                                         uint32_t fixed_size, uint32_t* offset);
/* Replaces the fixed part of the record at *offset, keeping its variable data; the record may
 * move, and *offset then holds its new offset. Fails as jxdb_add_record. */
JXDB_C_API int JXDB_CALL jxdb_update_record(jxdb_db* db, uint32_t* offset, const void* fixed,
                                            uint32_t fixed_size);
/* Erases the record. JXDB_E_BAD_ARGUMENT when offset names no record; on a tree handle,
 * JXDB_E_TREE_ERASE_ATTACHED for a record in the tree. */
JXDB_C_API int JXDB_CALL jxdb_erase_record(jxdb_db* db, uint32_t offset);
/* The record's sizes, type and checksum state. JXDB_E_BAD_ARGUMENT when offset names no record
 * of a registered type. */
JXDB_C_API int JXDB_CALL jxdb_record_info_get(jxdb_db* db, uint32_t offset, jxdb_record_info* info);
/* A copy of the record's whole image (real_size bytes, header included) in *image, freed with
 * jxdb_free. Fails with JXDB_E_BAD_ARGUMENT, JXDB_E_DAMAGED. */
JXDB_C_API int JXDB_CALL jxdb_record_copy(jxdb_db* db, uint32_t offset, void** image, size_t* size);
/* Raw read: copies size bytes of the file from offset into buffer. JXDB_E_BAD_ARGUMENT when
 * the range passes the end of the file. */
JXDB_C_API int JXDB_CALL jxdb_read(jxdb_db* db, uint32_t offset, void* buffer, size_t size);

/* Variable data. tag: any non-zero value (1 holds an item's name by the library's use).
 * jxdb_get_var: a copy of the first entry with tag in *data (null for an empty entry) with its
 * length in *size, freed with jxdb_free; *found 0, *data null, when there is none. */
JXDB_C_API int JXDB_CALL jxdb_get_var(jxdb_db* db, uint32_t offset, int16_t tag, void** data,
                                      size_t* size, int* found);
/* Replaces the entries with tag, or appends one; data null or size 0 removes them. The record
 * may move: *offset then holds its new offset. JXDB_E_BAD_ARGUMENT for tag 0, a size above
 * 4 GiB - 1 or an offset that names no record. */
JXDB_C_API int JXDB_CALL jxdb_set_var(jxdb_db* db, uint32_t* offset, int16_t tag, const void* data,
                                      size_t size);

/* Enumeration of a type's records in list order (the newest first, or in file order for a
 * sequential type). The callback returns non-zero to stop; *stopped_at (may be null) gets the
 * record it stopped at, 0 when the walk ran to its end. The callback may erase or move the
 * record it is given, nothing else. */
typedef int(JXDB_CALL* jxdb_record_fn)(uint32_t offset, void* user);
JXDB_C_API int JXDB_CALL jxdb_for_each_record(jxdb_db* db, int16_t type, jxdb_record_fn visit,
                                              void* user, uint32_t* stopped_at);
/* The iterator form: jxdb_finder_next gives the records one by one, 0 when the walk is over.
 * The caller may erase or move the record last given, nothing else, between the calls. A
 * finder must be freed with jxdb_finder_free before its handle is released; after jxdb_close
 * of its handle, next gives JXDB_E_NOT_OPEN. */
typedef struct jxdb_finder jxdb_finder;
JXDB_C_API int JXDB_CALL jxdb_finder_open(jxdb_db* db, int16_t type, jxdb_finder** finder);
JXDB_C_API int JXDB_CALL jxdb_finder_next(jxdb_finder* finder, uint32_t* offset);
JXDB_C_API void JXDB_CALL jxdb_finder_free(jxdb_finder* finder);

/* --- The folder tree (handles of jxdb_tree_open; others give JXDB_E_BAD_ARGUMENT) ------- */
/* Paths: components separated by '/' or '\'; "" and "/" name the root level; "." and ".."
 * are refused (JXDB_E_BAD_ARGUMENT). Names ignore letter case. */
#define JXDB_NODE_NONE 0
#define JXDB_NODE_FOLDER 1
#define JXDB_NODE_ITEM 2
#define JXDB_ITEM_KIND_VALUE 0
#define JXDB_ITEM_KIND_SYMLINK 1

/* The fixed fields of an item; layout fixed. */
typedef struct jxdb_attributes {
  int64_t size;      /* the value's size (its source's, when it holds only the first bytes) */
  int64_t mtime;     /* nanoseconds since 1970 UTC */
  uint32_t mode;     /* permission bits, 0 when the value is no file's */
  uint16_t kind;     /* JXDB_ITEM_KIND_* */
  uint16_t reserved; /* 0 */
} jxdb_attributes;

/* What a path names. */
typedef struct jxdb_node {
  jxdb_attributes attributes; /* items only; zero for folders */
  uint32_t offset;            /* 0 for the root level */
  int32_t kind;               /* JXDB_NODE_* */
  int32_t folders;            /* a folder's member folders; 0 for items */
  int32_t items;              /* a folder's member items; 0 for items */
} jxdb_node;

/* A member of a folder, as list and walk give it. */
typedef struct jxdb_entry {
  const char* name; /* its name */
  const char* path; /* from the root level, names joined by '/' */
  uint32_t offset;
  int32_t kind;  /* JXDB_NODE_FOLDER or JXDB_NODE_ITEM */
  int32_t depth; /* 0 for members of the folder the list or walk started at */
} jxdb_entry;

/* Stores value (size bytes; may be null for 0) as the value of the item path names, made with
 * the folders on the way when new. The attributes: size the value's size, mtime now, mode 0.
 * JXDB_E_BAD_ARGUMENT for the root level, a folder's path, an item on the way. */
JXDB_C_API int JXDB_CALL jxdb_tree_put(jxdb_db* db, const char* path, const void* value,
                                       size_t size);
/* The same with the attributes given (attributes null: as jxdb_tree_put). */
JXDB_C_API int JXDB_CALL jxdb_tree_put_with(jxdb_db* db, const char* path, const void* value,
                                            size_t size, const jxdb_attributes* attributes);
/* A copy of the value of the item path names in *value (null for an empty value), freed with
 * jxdb_free; *found 0 when the path names no item (nothing, a folder, the root level). */
JXDB_C_API int JXDB_CALL jxdb_tree_get(jxdb_db* db, const char* path, void** value, size_t* size,
                                       int* found);
/* What path names, with an item's attributes and a folder's counts; kind JXDB_NODE_NONE when
 * nothing. */
JXDB_C_API int JXDB_CALL jxdb_tree_stat(jxdb_db* db, const char* path, jxdb_node* node);
/* Gives the item path names new attributes, keeping its value and name. */
JXDB_C_API int JXDB_CALL jxdb_tree_set_attributes(jxdb_db* db, const char* path,
                                                  const jxdb_attributes* attributes);
/* The folder path names, made with the folders on the way; node (may be null) gets it. */
JXDB_C_API int JXDB_CALL jxdb_tree_mkdir(jxdb_db* db, const char* path, jxdb_node* node);
/* Removes the item or folder path names (a folder with members only with recursive);
 * *removed (may be null) 0 when the path names nothing. JXDB_E_TREE_NOT_EMPTY for a folder
 * with members without recursive. */
JXDB_C_API int JXDB_CALL jxdb_tree_remove(jxdb_db* db, const char* path, int recursive,
                                          int* removed);
/* The members of the folder path names, in list order (folders first): *entries a block of
 * *count entries with their strings (null for none), freed with jxdb_free. */
JXDB_C_API int JXDB_CALL jxdb_tree_list(jxdb_db* db, const char* path, jxdb_entry** entries,
                                        size_t* count);
/* Calls visit for each member below the folder path names, pre-order (a folder before its
 * members), all depths with recursive, else the folder's own members. The entry and its
 * strings are valid during the call. visit returns non-zero to stop; *stopped (may be null) is
 * 1 then. visit must not change the tree. */
typedef int(JXDB_CALL* jxdb_walk_fn)(const jxdb_entry* entry, void* user);
JXDB_C_API int JXDB_CALL jxdb_tree_walk(jxdb_db* db, const char* path, int recursive,
                                        jxdb_walk_fn visit, void* user, int* stopped);
/* The iterator form of the walk: jxdb_walker_next gives the entries in the same order, *more 0
 * at the end; the entry's strings are valid until the next call or jxdb_walker_free. The tree
 * must not change while a walker is in use (a folder found gone gives JXDB_E_BAD_ARGUMENT);
 * free the walker before releasing its handle. */
typedef struct jxdb_walker jxdb_walker;
JXDB_C_API int JXDB_CALL jxdb_tree_walker_open(jxdb_db* db, const char* path, int recursive,
                                               jxdb_walker** walker);
JXDB_C_API int JXDB_CALL jxdb_walker_next(jxdb_walker* walker, jxdb_entry* entry, int* more);
JXDB_C_API void JXDB_CALL jxdb_walker_free(jxdb_walker* walker);
/* Moves the item or folder source names into the folder destination names (a folder merges
 * into a folder of its name there); an item in the way is replaced only with replace.
 * JXDB_E_TREE_CYCLE for a folder moved below itself. */
JXDB_C_API int JXDB_CALL jxdb_tree_move(jxdb_db* db, const char* source, const char* destination,
                                        int replace);
/* Renames the item or folder path names; *renamed (may be null) 0, nothing changed, when
 * another member of its folder bears the name. */
JXDB_C_API int JXDB_CALL jxdb_tree_rename(jxdb_db* db, const char* path, const char* new_name,
                                          int* renamed);

/* --- Checks, compaction, backup --------------------------------------------------------- */
/* What a finding is about: the values of ECheckKind (database/DatabaseChecker.h). */
#define JXDB_CHECK_HEADER 0
#define JXDB_CHECK_CHAIN 1
#define JXDB_CHECK_ITEM 2
#define JXDB_CHECK_HOLE 3
#define JXDB_CHECK_LIST 4
#define JXDB_CHECK_UNLISTED 5
#define JXDB_CHECK_COUNT 6
#define JXDB_CHECK_ORDER 7
#define JXDB_CHECK_TYPE_TABLE 8
#define JXDB_CHECK_CHECKSUM 9
#define JXDB_CHECKER_STORE 0
#define JXDB_CHECKER_TREE 1
typedef struct jxdb_finding {
  const char* message; /* plain words, with the numbers involved */
  uint32_t offset;     /* the item, header field or entry concerned */
  int32_t kind;        /* JXDB_CHECK_*: match on it, never on the words */
  int32_t checker;     /* JXDB_CHECKER_STORE or JXDB_CHECKER_TREE */
} jxdb_finding;
/* Runs the store's checker on the file as the handle sees it and, on a tree handle, the
 * tree's (with the variable-data chains of every record), at most max_findings in all (0
 * counts as 1). *findings a block of *count findings (null when clean), freed with jxdb_free.
 * The status is JXDB_OK whatever is found: findings are the result, not an error. */
JXDB_C_API int JXDB_CALL jxdb_check(jxdb_db* db, uint32_t max_findings, jxdb_finding** findings,
                                    size_t* count);
/* Moves records down into holes and cuts the free end of the file; *bytes_cut (may be null)
 * gets how much shorter it became. Offsets of moved records change (the tree's links follow).
 * The checkers of jxdb_check run first: JXDB_E_DAMAGED, nothing moved, when they find anything. */
JXDB_C_API int JXDB_CALL jxdb_compact(jxdb_db* db, uint32_t* bytes_cut);
/* Writes a copy of the database file file to copy: read whole under the reader lock (never
 * half of a commit) and renamed into place once complete. An existing copy is replaced only
 * with replace. *size (may be null) gets the bytes copied. Fails with
 * JXDB_E_MISSING_READ_ONLY (no file), JXDB_E_BAD_FILE (not a database), JXDB_E_BAD_ARGUMENT
 * (copy exists without replace, or is the file itself), JXDB_E_FILE_ERROR. */
JXDB_C_API int JXDB_CALL jxdb_backup(const char* file, const char* copy, int replace,
                                     uint64_t* size);

#ifdef __cplusplus
}
#endif

#endif /* JXDB_C_H */
