/*
 * Gives the program one shared ConfigStore, whose folder is fixed to the working directory at the
 * first call to store(); SetConfig changes memory only, and SaveConfig writes the file.
 */
#include "config/config.h"

#include "log/log.h"

namespace kelvo::config {

ConfigStore& store() {
  static ConfigStore instance(".");
  return instance;
}

void initConfig() { store().load(); }

std::string get(const std::string& name) { return store().get(name); }

std::string GetConfig() {
  try {
    return toJson(store().all());
  } catch (const std::exception& error) {
    log::error(std::string("Error marshalling to JSON:") + error.what());
    return "{}";
  }
}

void SetConfig(const std::string& name, const std::string& value) { store().set(name, value); }

void SaveConfig() { store().save(); }

}  // namespace kelvo::config
