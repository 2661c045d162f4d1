#include "platform/HttpContentDecoding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "platform/HttpClient.h"
#include "platform/UrlError.h"

namespace quorvel::platform {

namespace {

enum class Coding { gzip, deflate };

// More codings than this on one answer is no answer a server means to be read.
constexpr std::size_t kMaximumCodings = 4;
// What one layer hands the next at a time: a bound on what a nested layer holds at once.
constexpr std::size_t kInnerPieceBytes = 64 * 1024;

[[noreturn]] void failDecoding() { throw UrlError(UrlError::Code::cannotDecodeContentData); }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isContentEncoding(std::string_view name) {
  constexpr std::string_view kName = "content-encoding";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) { return lowered(a) == b; });
}

// The codings a header value lists, in the order they were applied; false for one that no layer
// here undoes. "identity" and empty items name none.
bool appendCodings(std::string_view value, std::vector<Coding>& codings) {
  while (!value.empty()) {
    const std::size_t comma = std::min(value.find(','), value.size());
    std::string_view item = value.substr(0, comma);
    value.remove_prefix(std::min(comma + 1, value.size()));
    const std::size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    std::string name(item);
    std::transform(name.begin(), name.end(), name.begin(), lowered);
    if (name == "identity") continue;
    if (name == "gzip" || name == "x-gzip") {
      codings.push_back(Coding::gzip);
    } else if (name == "deflate") {
      codings.push_back(Coding::deflate);
    } else {
      return false;
    }
  }
  return true;
}

// Whether two bytes open a zlib stream (RFC 1950: deflate, a window of at most 32 KiB, a header
// check that is a multiple of 31); a raw deflate stream, which some servers send as "deflate",
// opens otherwise.
bool opensZlibStream(unsigned char first, unsigned char second) {
  return (first & 0x0F) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

}  // namespace

// One coding's stream, inflated from the bytes fed to it.
class HttpContentDecoding::Layer {
 public:
  explicit Layer(Coding coding) : coding_(coding) {}
  ~Layer() {
    if (initialised_) ::inflateEnd(&stream_);
  }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  void feed(std::string_view bytes) {
    if (!ended_) input_.append(bytes);
  }

  bool ended() const { return ended_; }
  // Whether what was fed may end here: nothing at all, a whole gzip member, or a finished stream.
  bool complete() const {
    return !failed_ && (ended_ || betweenMembers_ || (!initialised_ && pending() == 0));
  }

  // Up to limit bytes inflated from the bytes fed so far. Bytes the coding does not read fail the
  // call after the one that handed out what came before them: a layer inside may end before it
  // needs them, however the bytes were split when they came.
  std::string inflateSome(std::size_t limit) {
    if (failed_) failDecoding();
    std::string out(limit, '\0');
    std::size_t produced = 0;
    while (produced < limit && !ended_) {
      if (betweenMembers_ && !startNextMember()) break;
      if (!initialised_ && !start()) break;
      // Asked even when every byte fed was read: zlib may still hold output it had no room for, and
      // the end of a stream is told only once that is out. It answers Z_BUF_ERROR when it holds
      // nothing more.
      stream_.next_in = reinterpret_cast<Bytef*>(input_.data() + consumed_);
      stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(pending(), UINT_MAX));
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(limit - produced, UINT_MAX));
      const uInt inBefore = stream_.avail_in;
      const uInt outBefore = stream_.avail_out;
      const int result = ::inflate(&stream_, Z_NO_FLUSH);
      consumed_ += inBefore - stream_.avail_in;
      produced += outBefore - stream_.avail_out;
      if (result == Z_STREAM_END) {
        if (coding_ == Coding::gzip) {
          betweenMembers_ = true;
        } else {
          ended_ = true;
        }
        continue;
      }
      // Z_BUF_ERROR: no progress was possible with what there is; more input may follow.
      if (result == Z_BUF_ERROR) break;
      if (result != Z_OK) {
        failed_ = true;
        break;
      }
    }
    if (failed_ && produced == 0) failDecoding();
    if (ended_ || consumed_ == input_.size()) {
      input_.clear();
      consumed_ = 0;
    } else if (consumed_ >= kInnerPieceBytes) {
      input_.erase(0, consumed_);
      consumed_ = 0;
    }
    out.resize(produced);
    return out;
  }

 private:
  std::size_t pending() const { return input_.size() - consumed_; }
  unsigned char pendingByte(std::size_t at) const {
    return static_cast<unsigned char>(input_[consumed_ + at]);
  }

  // False while more bytes are needed to tell the stream's form.
  bool start() {
    int windowBits = 15 + 16;  // a gzip wrapper
    if (coding_ == Coding::deflate) {
      if (pending() < 2) return false;
      windowBits = opensZlibStream(pendingByte(0), pendingByte(1)) ? 15 : -15;
    }
    if (::inflateInit2(&stream_, windowBits) != Z_OK) failDecoding();
    initialised_ = true;
    return true;
  }

  // After a gzip member: another member begins with the gzip magic (RFC 1952 allows several);
  // whatever else follows is trailing bytes some servers add, which are not read. False while the
  // next bytes have not come.
  bool startNextMember() {
    if (pending() == 0) return false;
    if (pendingByte(0) != 0x1F || (pending() >= 2 && pendingByte(1) != 0x8B)) {
      ended_ = true;
      return false;
    }
    if (pending() < 2) return false;
    if (::inflateReset(&stream_) != Z_OK) failDecoding();
    betweenMembers_ = false;
    return true;
  }

  Coding coding_;
  z_stream stream_{};
  bool initialised_ = false;
  bool betweenMembers_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::string input_;
  std::size_t consumed_ = 0;
};

std::unique_ptr<HttpContentDecoding> HttpContentDecoding::forHeaders(const std::vector<HttpHeader>& headers) {
  std::vector<Coding> codings;
  bool supported = true;
  for (const HttpHeader& header : headers) {
    if (isContentEncoding(header.name)) supported = appendCodings(header.value, codings) && supported;
  }
  if (codings.size() > kMaximumCodings) supported = false;
  if (supported && codings.empty()) return nullptr;
  std::vector<std::unique_ptr<Layer>> layers;
  if (supported) {
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding)
      layers.push_back(std::make_unique<Layer>(*coding));
  }
  return std::unique_ptr<HttpContentDecoding>(new HttpContentDecoding(std::move(layers), !supported));
}

HttpContentDecoding::HttpContentDecoding(std::vector<std::unique_ptr<Layer>> layers, bool unsupported)
    : layers_(std::move(layers)), unsupported_(unsupported) {}

HttpContentDecoding::~HttpContentDecoding() = default;

void HttpContentDecoding::feed(std::string_view bytes) {
  // An answer in a coding no layer undoes has no body that can be read, unless it has none at all.
  if (unsupported_) {
    if (!bytes.empty()) failDecoding();
    return;
  }
  layers_.front()->feed(bytes);
}

std::string HttpContentDecoding::take(std::size_t limit) {
  if (unsupported_ || limit == 0) return {};
  return takeFrom(layers_.size() - 1, limit);
}

std::string HttpContentDecoding::takeFrom(std::size_t k, std::size_t limit) {
  Layer& layer = *layers_[k];
  while (true) {
    std::string out = layer.inflateSome(limit);
    if (!out.empty() || layer.ended() || k == 0) return out;
    std::string more = takeFrom(k - 1, kInnerPieceBytes);
    if (more.empty()) return out;
    layer.feed(more);
  }
}

bool HttpContentDecoding::ended() const { return !unsupported_ && layers_.back()->ended(); }

void HttpContentDecoding::finish() const {
  for (const std::unique_ptr<Layer>& layer : layers_) {
    if (!layer->complete()) failDecoding();
  }
}

}  // namespace quorvel::platform
