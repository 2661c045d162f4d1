// The colours of the timeline's source symbols: the adapters name them (SourceIconColor), the rows
// carry them as values. Light-appearance components of the platform colours the names stand for.
#pragma once

#include <string_view>

#include "database/Item.h"

namespace quorvel {

// The row colour of a source symbol colour name; gray for a name the table does not hold.
TimelineColor timelineColorForSourceIconColor(std::string_view name);

// The symbol colour of items without an adapter.
TimelineColor timelineGrayColor();
// The symbol colour of documentation pages.
TimelineColor timelineSystemBlueColor();

}  // namespace quorvel
