// The outcome of a system call as the errno it failed with, so that a test
// compares one number with what a program would see.

#pragma once

// 0 when `result` is a success (not negative), else the errno of the call
// that just returned it; read it before anything else can change errno.
int errnoOf(long result);
