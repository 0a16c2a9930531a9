// Export macros of the two shared libraries. Symbols are hidden unless marked.
#pragma once

#if defined(JXDB_STATIC)
#define JXDB_COMMON_API
#define JXDB_API
#elif defined(_WIN32)
#ifdef JXDB_COMMON_BUILDING
#define JXDB_COMMON_API __declspec(dllexport)
#else
#define JXDB_COMMON_API __declspec(dllimport)
#endif
#ifdef JXDB_BUILDING
#define JXDB_API __declspec(dllexport)
#else
#define JXDB_API __declspec(dllimport)
#endif
#else
#define JXDB_COMMON_API __attribute__((visibility("default")))
#define JXDB_API __attribute__((visibility("default")))
#endif
