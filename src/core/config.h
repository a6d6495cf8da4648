#pragma once

#include <QString>

// Process-wide paths fixed at start-up.
struct Config {
  QString home_path;  // absolute path of the configuration directory (".ostrel" under the home)
};

extern Config config;
