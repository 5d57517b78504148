// See PngLoaderStub.cpp: no JPEG decoding in the Windows build.

namespace juce
{

JPEGImageFormat::JPEGImageFormat() : quality (-1.0f) {}
JPEGImageFormat::~JPEGImageFormat() {}
// The value is stored but has no effect here, since writeImageToStream() returns false without
// reading it.
void JPEGImageFormat::setQuality (const float newQuality) { quality = newQuality; }
String JPEGImageFormat::getFormatName()                   { return "JPEG"; }
// The semicolon separates alternatives: both a.jpeg and a.jpg match, although their contents are
// then refused.
bool JPEGImageFormat::usesFileExtension (const File& f)   { return f.hasFileExtension ("jpeg;jpg"); }
// Refuses without reading, so the stream's position stays put; decoding anyway yields a null
// Image.
bool JPEGImageFormat::canUnderstand (InputStream&)        { return false; }
Image JPEGImageFormat::decodeImage (InputStream&)         { return {}; }
bool JPEGImageFormat::writeImageToStream (const Image&, OutputStream&) { return false; }

} // namespace juce
