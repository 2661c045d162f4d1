// What remains of the coordination of a switch between online and mixed mode while local models
// were validated or installed: its flags, and no operation. Nothing uses it.
#pragma once

namespace quorvel {

class AIModeSwitchCoordinator {
 public:
  struct InstallerSheetState {
    bool didDismiss = false;
    bool didStartInstall = false;
  };

  bool isValidatingOrRepairingModels = false;
};

}  // namespace quorvel
