// The tree observer's out-of-line parts (TreeObserver.h).
#include "jxdb/treedatabase/TreeObserver.h"

namespace jxdb {

namespace {
// The address that names the tree's interface in the list of observers; not const, so that no
// linker folds it with another constant.
char s_TreeInterface;
}  // namespace

TTreeObserver::~TTreeObserver() = default;

void TTreeObserver::OnAttach(const TTreeDatabase&, unsigned int, unsigned int, short) noexcept {}

void TTreeObserver::OnDetach(const TTreeDatabase&, unsigned int, unsigned int, short) noexcept {}

void TTreeObserver::OnMove(const TTreeDatabase&, unsigned int, unsigned int) noexcept {}

void TTreeObserver::OnErase(const TTreeDatabase&, unsigned int) noexcept {}

const void* TTreeObserver::GetLayerInterface() const { return InterfaceOfTree(); }

const void* TTreeObserver::InterfaceOfTree() { return &s_TreeInterface; }

}  // namespace jxdb
