#pragma once
// The process-wide configuration store and the operations the rest of the
// program uses on it.
#include <string>

#include "config/config_store.h"

namespace kelvo::config {

ConfigStore& store();

void initConfig();                        // load at start
std::string get(const std::string& name);  // read one setting
std::string GetConfig();                   // all settings as JSON; "{}" on failure
void SetConfig(const std::string& name, const std::string& value);
void SaveConfig();

}  // namespace kelvo::config
