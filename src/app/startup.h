#pragma once

#include <QStringList>

// The run mode chosen from the command line and the configuration.
enum class RunMode { Config, Normal, NotConfigured };

// "--config" selects the configuration mode only as the first argument, in exactly that case.
RunMode SelectRunMode(const QStringList& arguments, bool configured);

// The whole program: start-up, the run mode and the tear-down. Returns the exit status.
int OstrelMain(int argc, char** argv);
