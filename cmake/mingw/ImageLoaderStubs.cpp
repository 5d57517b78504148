// Debian ships JUCE without its bundled libpng and libjpeg, and bookworm has no MinGW builds
// of them, so the Windows plug-in decodes no PNG or JPEG images (it draws everything itself
// and embeds no pictures). This file takes the place of JUCE's PNG loader in the Windows
// build and holds both stubs; the JPEG loader's file is emptied.

namespace juce
{

PNGImageFormat::PNGImageFormat()  {}
PNGImageFormat::~PNGImageFormat() {}
String PNGImageFormat::getFormatName()                    { return "PNG"; }
bool PNGImageFormat::usesFileExtension (const File& f)    { return f.hasFileExtension ("png"); }
bool PNGImageFormat::canUnderstand (InputStream&)         { return false; }
Image PNGImageFormat::decodeImage (InputStream&)          { return {}; }
bool PNGImageFormat::writeImageToStream (const Image&, OutputStream&) { return false; }

JPEGImageFormat::JPEGImageFormat() : quality (-1.0f) {}
JPEGImageFormat::~JPEGImageFormat() {}
void JPEGImageFormat::setQuality (const float newQuality) { quality = newQuality; }
String JPEGImageFormat::getFormatName()                   { return "JPEG"; }
bool JPEGImageFormat::usesFileExtension (const File& f)   { return f.hasFileExtension ("jpeg;jpg"); }
bool JPEGImageFormat::canUnderstand (InputStream&)        { return false; }
Image JPEGImageFormat::decodeImage (InputStream&)         { return {}; }
bool JPEGImageFormat::writeImageToStream (const Image&, OutputStream&) { return false; }

} // namespace juce
