// Test-only fault counters: make the k-th heap allocation, file growth or mapping fail. They exist
// only when JXDB_FAULT_INJECTION is defined (the static test builds); the shared libraries have
// no such state and JXDB_FAULT_POINT is then a constant false. The heap asks for ALLOCATION
// itself; GROWTH and MAPPING are asked only by the tests' own storage (a TStorage that wraps the
// system's), so no library code knows of file faults.
#pragma once
#include "jxdb/common/Export.h"

namespace jxdb::fault {

enum class EPoint { ALLOCATION, GROWTH, MAPPING, COUNT };

#ifdef JXDB_FAULT_INJECTION
// Fail the k-th call of the point from now on (1-based); 0 disarms. Resets the call counter.
void Arm(EPoint point, unsigned long k);
// Calls of the point since it was last armed.
unsigned long Calls(EPoint point);
// Whether the armed fault fired.
bool Fired(EPoint point);
// Whether a fault is armed for the point (and has not fired yet).
bool IsArmed(EPoint point);
// Disarms every point.
void Reset();
// Called by the code at each point: true when this call is to fail.
bool Hit(EPoint point);
#define JXDB_FAULT_POINT(point) (::jxdb::fault::Hit(::jxdb::fault::EPoint::point))
#else
#define JXDB_FAULT_POINT(point) false
#endif

}  // namespace jxdb::fault
