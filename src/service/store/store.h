#pragma once
// The one object that keeps everything the service stores, for the code that
// builds the service to own. Each room is handed only the roles it uses.
#include "service/store/account_store.h"
#include "service/store/attempt_counts.h"
#include "service/store/history_store.h"
#include "service/store/merge_queue.h"
#include "service/store/secret_store.h"
#include "service/store/sign_in_states.h"
#include "service/store/usage_counts.h"

namespace kelvo::service::store {

class Store : public AccountStore,
              public HistoryStore,
              public MergeQueue,
              public UsageCounts,
              public AttemptCounts,
              public SecretStore,
              public SignInStates {};

}  // namespace kelvo::service::store
