// TWriteWatch: the system's watch over stores into ranges of this process's address space, so
// that a journaled view learns which of its pages were written since they were last protected,
// without dropping the private copies of the pages it committed.
//
// On Linux it is asynchronous write protection (a userfaultfd in asynchronous write-protect
// mode, asked through the page map's scan): a store into a protected page only clears its
// protection, in the fault itself, with no event to read and no copy when the page is already
// private. Elsewhere, and where the kernel refuses any part of it, Start reports that there is no
// watch, and the caller finds written pages another way.
//
// What it reports as written: a page that is present or swapped, not protected, and neither a
// page of the file nor the shared zero page. A page only read is then never reported (it still
// maps the file or the zero page), nor is one never touched. The registration carries no markers
// for pages not yet mapped: the page tables hold only what was touched, and a scan costs what was
// touched rather than the size of the range.
//
// Watch, Written and Protect return 0 or the system's error; nothing raises. A forked child
// inherits the object but not the registration of its mappings (nor the parent's page map): there
// every call fails, and the caller must find its written pages another way.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace jxdb::posix {

class TWriteWatch {
 public:
  TWriteWatch() = default;
  ~TWriteWatch() { Stop(); }
  TWriteWatch(const TWriteWatch&) = delete;
  TWriteWatch& operator=(const TWriteWatch&) = delete;

  // Starts the watch: true when the system can watch stores, false (nothing kept open) when it
  // cannot. REQUIRES: not started.
  bool Start();
  // Stops watching; the ranges keep their pages and read and write as before.
  void Stop();
  bool IsStarted() const { return m_Fault >= 0; }

  // Watches [start, start + bytes), a range whose mapping is new since the last Watch of it (a
  // mapping that replaces a watched one is not watched). Its pages count as written until
  // protected. REQUIRES: started; page-aligned; the whole range mapped.
  int Watch(char* start, uint64_t bytes);
  // Appends to offsets, in ascending order, the offsets from start of the pages of
  // [start, start + bytes) written since they were last protected (see above).
  // REQUIRES: started; page-aligned; the range watched.
  int Written(const char* start, uint64_t bytes, std::vector<uint64_t>& offsets) const;
  // Protects every page of [start, start + bytes) touched since it was last protected, those
  // Written reports and those only read: the next store into each is reported again. The pages
  // keep their contents (a private copy stays one). REQUIRES: as for Written.
  int Protect(const char* start, uint64_t bytes) const;

 private:
  struct TRun {
    uint64_t Start;
    uint64_t End;
  };
  enum EWalk { TOUCHED, WRITTEN, PROTECT_TOUCHED };
  int Walk(const char* start, uint64_t bytes, EWalk walk, std::vector<TRun>* runs) const;

  int m_Fault = -1;    // the userfaultfd
  int m_PageMap = -1;  // this process's page map, which the scans are asked through
  pid_t m_Process = 0;
};

}  // namespace jxdb::posix
