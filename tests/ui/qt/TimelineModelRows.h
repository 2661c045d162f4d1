// The rows a timeline table model shows, as the identities the coordinator gives them.
#pragma once

#include <string>
#include <vector>

#include "ui/qt/timeline/TimelineTableModel.h"

namespace quorvel::testing_support {

inline std::vector<std::string> modelRowIdentities(const TimelineTableModel& model) {
  std::vector<std::string> ids;
  for (int row = 0; row < model.rowCount(); ++row) {
    ids.push_back(
        model.data(model.index(row, 0), TimelineTableModel::kRowIdentityRole).toString().toStdString());
  }
  return ids;
}

}  // namespace quorvel::testing_support
