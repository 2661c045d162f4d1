// The backups as the Set manager's bootstrap reaches them: the database library cannot depend on the
// maintenance, so the launch hands the Set manager this adapter over the backup manager.
#pragma once

#include "database/sources/SetManager.h"

namespace quorvel {

class BackupManager;

// "Has a safety backup with this note": a listed backup of kind safety whose note is exactly it, not
// found damaged.
// "Create one": a new backup of kind safety. backups must outlive the Set manager's use of them.
SetManager::SafetyBackups setsSafetyBackups(BackupManager& backups);

}  // namespace quorvel
