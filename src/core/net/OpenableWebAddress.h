// The one rule for which addresses from outside (content, model output, links in pages) may be
// handed to the desktop to open: http, https and mailto. Every opener of outside links asks here.
#pragma once

namespace quorvel {

class Url;

bool isOpenableWebAddress(const Url& url);

}  // namespace quorvel
