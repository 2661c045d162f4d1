/*
 * Reads the text lines of an image with a tesseract engine borrowed from a pool. recognize takes
 * an engine with checkOut, runs it without holding the lock, copies text and boxes into the result
 * and gives the engine back with checkIn. The mutex guards just the idle list, so an engine in use
 * belongs to one call alone. The list grows with the number of recognitions that overlap.
 */
#include "sources/extraction/TextRecognizer.h"

#include <utility>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace quorvel {

namespace {

// The word lists stay on: they steer readings towards real words. The engine's progress and
// warnings ("Estimating resolution as ...") would otherwise go to standard error, outside the
// program's log.
const std::vector<std::string> kInitVariables = {"debug_file", "load_system_dawg", "load_freq_dawg"};
// Matched by position with kInitVariables: an entry added to one needs its partner in the other.
const std::vector<std::string> kInitValues = {"/dev/null", "1", "1"};

}  // namespace

TextRecognizer& TextRecognizer::shared() {
  static TextRecognizer* recognizer = new TextRecognizer();
  return *recognizer;
}

// Constructor and destructor are defined here because the header only declares TessBaseAPI, and
// unique_ptr needs the full type to delete an engine.
TextRecognizer::TextRecognizer() = default;

TextRecognizer::~TextRecognizer() = default;

TextRecognizer::Engine TextRecognizer::checkOut(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Engine engine = std::move(idle_.back());
      idle_.pop_back();
      return engine;
    }
  }
  // Reached with the lock released, so that loading models doesn't hold up calls that take or
  // return an engine.
  auto engine = std::make_unique<tesseract::TessBaseAPI>();
  const std::string languages(kLanguages);
  if (engine->Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &kInitVariables,
                   &kInitValues, false) != 0) {
    error = "The text recognition models (" + languages + ") could not be loaded";
    return nullptr;
  }
  engine->SetPageSegMode(tesseract::PSM_AUTO);
  return engine;
}

void TextRecognizer::checkIn(Engine engine) {
  // Keeps the models loaded, drops the last image and its results.
  engine->Clear();
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(engine));
}

TextRecognizer::Result TextRecognizer::recognize(Pix* image, int resolution) {
  Result result;
  if (image == nullptr) {
    result.errorDescription = "No image to recognise";
    return result;
  }
  Engine engine = checkOut(result.errorDescription);
  if (!engine) return result;

  engine->SetImage(image);
  // Set after SetImage, which it applies to, and before Recognize, which uses it.
  if (resolution > 0) engine->SetSourceResolution(resolution);
  if (engine->Recognize(nullptr) != 0) {
    result.errorDescription = "Text recognition failed";
    // A failed recognition still returns its engine, which saves loading the models again.
    checkIn(std::move(engine));
    return result;
  }
  const int width = pixGetWidth(image);
  const int height = pixGetHeight(image);
  // No iterator means nothing was found on the page.
  std::unique_ptr<tesseract::ResultIterator> lines(engine->GetIterator());
  if (lines) {
    do {
      // continue in a do-while jumps to the condition, so Next still moves on to the following
      // line.
      if (lines->Empty(tesseract::RIL_TEXTLINE)) continue;
      RecognizedTextObservation observation;
      // GetUTF8Text hands over an array made with new[], hence the char[] form of unique_ptr.
      std::unique_ptr<char[]> text(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (text) observation.topCandidate = std::string(text.get());
      int left = 0, top = 0, right = 0, bottom = 0;
      if (lines->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) {
        observation.boundingBox = normalizedRectFromPixelBox(left, top, right, bottom, width, height);
      }
      result.observations.push_back(std::move(observation));
    } while (lines->Next(tesseract::RIL_TEXTLINE));
  }
  // The iterator points into the engine's results, so it has to go before checkIn clears them and
  // another call may take the engine.
  lines.reset();
  // An image without text also succeeds, with no observations.
  result.succeeded = true;
  checkIn(std::move(engine));
  return result;
}

std::size_t TextRecognizer::idleEngineCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace quorvel
