/*
 * Defines the one global Config, whose home_path starts as an empty string.
 */
#include "config.h"

Config config;
