// The module's start-up and exit, in one explicit order.
#pragma once

namespace tdn {

// Runs once, before the entry point: (1) the private heap and the exit routine, (2) the
// application profile table, (3) the frame-rate limiter's state and lock, (4) the Direct3D
// 10/11 entry sets.
void ModuleStartup();

// At process exit (or unload): waits for the module's threads, then destroys the heap.
void ModuleExit();

// The start-up stages of other subsystems.
void InitAppProfileTable();
void InitLimiterState();
void InitEntrySets10();

}  // namespace tdn
