/*
 * Keeps one call counter per fault point and tells the code at that point when to fail; it
 * compiles to nothing unless JXDB_FAULT_INJECTION is defined.
 */
#include "jxdb/common/FaultInjection.h"

#ifdef JXDB_FAULT_INJECTION
namespace jxdb::fault {
namespace {
struct TPointState {
  unsigned long failAt = 0;
  unsigned long calls = 0;
  bool fired = false;
};
TPointState g_points[static_cast<int>(EPoint::COUNT)];
}  // namespace

void Arm(EPoint point, unsigned long k) {
  g_points[static_cast<int>(point)] = TPointState{k, 0, false};
}
unsigned long Calls(EPoint point) { return g_points[static_cast<int>(point)].calls; }
bool Fired(EPoint point) { return g_points[static_cast<int>(point)].fired; }
bool IsArmed(EPoint point) {
  const TPointState& p = g_points[static_cast<int>(point)];
  return p.failAt != 0 && !p.fired;
}
void Reset() {
  for (auto& p : g_points) p = TPointState{};
}
bool Hit(EPoint point) {
  TPointState& p = g_points[static_cast<int>(point)];
  ++p.calls;
  // Equality makes a fault fire once: after Arm(point, 3) the third call fails and the fourth
  // succeeds again. Calls are counted even while disarmed.
  if (p.failAt != 0 && p.calls == p.failAt) {
    p.fired = true;
    return true;
  }
  return false;
}
}  // namespace jxdb::fault
#endif
