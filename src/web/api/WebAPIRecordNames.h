#pragma once

#include <string_view>

#include "web/api/WebAPIRecords.h"

namespace quorvel {

// The JSON API's records under the names the server's handlers use.
struct WebAPIRecordNames {
  using APIErrorResponse = web_api::APIErrorResponse;
  using APISource = web_api::APISource;
  using APITimelineItem = web_api::APITimelineItem;
  using APITimelineDaypart = web_api::APITimelineDaypart;
  using APITimelineDay = web_api::APITimelineDay;
  using APITimelineResponse = web_api::APITimelineResponse;
  using APIItemResponse = web_api::APIItemResponse;
  using APIItemStarRequest = web_api::APIItemStarRequest;
  using APIItemStarResponse = web_api::APIItemStarResponse;
  using ItemStarUpdateError = web_api::ItemStarUpdateError;
  using APIDailySummaryResponse = web_api::APIDailySummaryResponse;
  using APIDaypartSummaryResponse = web_api::APIDaypartSummaryResponse;
  using APIClipRequest = web_api::APIClipRequest;
  using APIClipResponse = web_api::APIClipResponse;
  // Why a star change failed, as the text of the error answer.
  static std::string_view message(ItemStarUpdateError error);
};

}  // namespace quorvel
