// The program's entry: the whole life of the process from the command line to
// the exit code. It parses the command line, then prints the help or the
// version, or runs a driver command, or mounts the volume and waits on the
// main thread until the volume is unmounted from outside or the process is
// asked to stop (SIGINT, SIGTERM), and tears it down in order.
//
// Every failure that escapes is logged once at CRITICAL through the logger in
// place at that moment and gives exit code 1. Single-threaded; other threads
// exist only inside the volume, the execution log and the kit.

#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "kit/driver_kit.h"
#include "volume/volume.h"

// What the entry reaches outside its own code. The program uses the
// defaults; tests put a fake volume or kit and their own streams in.
struct EntryEnvironment {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::istream* in = &std::cin;
  // Built only after the configuration is in the process-wide slot.
  std::function<std::unique_ptr<Volume>()> makeVolume;
  std::function<std::unique_ptr<DriverKit>()> makeDriverKit;
  // Throws SocketException when the system has no name.
  std::function<std::string()> localHostname;
  // The descriptor behind `in` when it may be a terminal (the password is
  // then read with echo off), else -1.
  int inTerminal = -1;
  // Called after the parse for each command-line value that must not stay
  // visible to other users (a `--password`): the argument's index and the
  // value's first character in it.
  std::function<void(int argument, std::size_t offset)> hideArgumentText;
  // Why the mount point cannot take the mount (one line naming it and what
  // to do), or nothing; asked before the volume contacts the cluster. Not
  // asked when empty.
  std::function<std::optional<std::string>(const std::string& mountPoint)> mountPointProblem;

  // The real volume, the FUSE runtime, the system's host name and the
  // standard streams.
  static EntryEnvironment standard();
};

// Runs the program on `arguments` (UTF-8, the program name first) and returns
// the exit code: 0 after help, version, a driver command or a clean unmount,
// 1 after a failure. Leaves the process-wide logger writing to `err` or to
// the log file.
int runClient(int argumentCount, const char* const* arguments, const EntryEnvironment& environment);

// Overwrites `argument` from `offset` on with 'x', so that the process list
// shows the option but not the secret.
void hideArgumentText(char* argument, std::size_t offset);

// The process's start: APR set up for the whole run and torn down at exit,
// SIGPIPE ignored, then runClient in the standard environment.
int clientMain(int argumentCount, char** arguments);
