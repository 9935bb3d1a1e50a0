// The client's base command line: every option with its letter, argument kind,
// default, help text and setter, bound to the fields of the configuration
// record; and the checks that a parsed record must pass.
//
// Used on the main thread at start-up by the configuration provider, which
// owns the handler and keeps the record alive while the handler's setters may
// run. Platform options are appended after these by the platform's provider.

#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config/configuration.h"
#include "config/options_handler.h"

// Parses a prefetch pattern list and returns how many patterns it holds;
// throws an Exception for a list the prefetch service would refuse. The
// prefetch service lives above the configuration, so its parser is handed in.
using PrefetchPatternCounter = std::function<std::size_t(const std::string&)>;

// Adds the base options to `handler` in their help order. Each default is
// applied through its setter on the way, so `configuration` then holds every
// default. The setters keep references to `configuration` and `handler` and
// must not run after either is gone.
void defineOptions(Configuration& configuration, OptionsHandler& handler,
                   PrefetchPatternCounter countPrefetchPatterns);

// Throws an Exception with the text of the first rule that the parsed record
// breaks. Nothing is checked when help or version was asked for.
void validateConfiguration(const Configuration& configuration);
