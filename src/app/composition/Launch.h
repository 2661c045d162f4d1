// Where the program keeps its files, logged once at the start of every launch so that a support log
// tells which library, backups and clip folders this process used.
#pragma once

namespace quorvel {

// Starts the logger and logs the build, the database file, the backups folder and the clip folders
// (category startup).
void logLaunchLocations();

// The program's entry until it runs the application delegate: logs the locations and returns the
// exit status 0.
int runLaunch();

}  // namespace quorvel
