/*
 * Keeps the admission in a thread-local, open by default; a scope puts back the previous value, so
 * scopes can nest.
 */
#include "server/admission.h"

namespace kelvo::server {
namespace {

thread_local Admission tCurrent = Admission::open;

}  // namespace

Admission currentAdmission() { return tCurrent; }

AdmissionScope::AdmissionScope(Admission admission) : previous_(tCurrent) { tCurrent = admission; }

AdmissionScope::~AdmissionScope() { tCurrent = previous_; }

}  // namespace kelvo::server
