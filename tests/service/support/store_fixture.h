#pragma once
// A store on a fresh database of the test's backend (SQLite, or PostgreSQL
// when a cluster is given), for the tests that talk to the store directly.
#include <gtest/gtest.h>

#include <memory>

#include "service/store/open_store.h"
#include "service/support/test_database.h"

namespace kelvo::testing {

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    database_ = TestDatabase::make(GetParam());
    KELVO_NEEDS(database_, postgresSkipReason());
    store_ = service::store::openStore(database_->url());
  }
  void TearDown() override {
    store_.reset();
    database_.reset();
  }

  // A second store on the same database, as a second instance of the service has.
  std::unique_ptr<service::store::Store> another() const { return service::store::openStore(database_->url()); }
  service::store::Store& store() { return *store_; }
  TestDatabase& database() { return *database_; }

 private:
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<service::store::Store> store_;
};

}  // namespace kelvo::testing
