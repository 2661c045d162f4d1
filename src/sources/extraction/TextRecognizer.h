// Text recognition of images with tesseract: the languages "eng+deu+fra+spa+ita", the LSTM engine,
// dictionaries on, automatic page layout. Loading the models is the expensive part, so an engine
// once initialised is kept and handed to the next recognition; recognitions running at the same
// time each take an engine of their own. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sources/extraction/RecognizedText.h"

struct Pix;

namespace tesseract {
class TessBaseAPI;
}

namespace quorvel {

class TextRecognizer {
 public:
  static constexpr std::string_view kLanguages = "eng+deu+fra+spa+ita";

  struct Result {
    bool succeeded = false;
    // One per text line, top to bottom as the engine found them; boxes normalised to the image.
    std::vector<RecognizedTextObservation> observations;
    // Why recognition failed.
    std::string errorDescription;
  };

  // The recogniser the extraction uses; never destroyed.
  static TextRecognizer& shared();

  TextRecognizer();
  ~TextRecognizer();
  TextRecognizer(const TextRecognizer&) = delete;
  TextRecognizer& operator=(const TextRecognizer&) = delete;

  // Recognises an image of 1, 8 or 32 bits per pixel. resolution is the image's dots per inch when
  // known; 0 lets the engine estimate it.
  Result recognize(Pix* image, int resolution = 0);

  // Initialised engines waiting for the next recognition.
  std::size_t idleEngineCount();

 private:
  using Engine = std::unique_ptr<tesseract::TessBaseAPI>;

  // An idle engine, or a new one; nothing (with the reason) when none can be initialised.
  Engine checkOut(std::string& error);
  void checkIn(Engine engine);

  std::mutex mutex_;
  std::vector<Engine> idle_;
};

}  // namespace quorvel
