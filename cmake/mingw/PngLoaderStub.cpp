// Debian ships JUCE without its bundled libpng and libjpeg, and bookworm has no MinGW builds
// of them, so the Windows plug-in decodes no PNG or JPEG images (it draws everything itself
// and embeds no pictures). These replace JUCE's two loaders in the Windows build only.

namespace juce
{

PNGImageFormat::PNGImageFormat()  {}
PNGImageFormat::~PNGImageFormat() {}
String PNGImageFormat::getFormatName()                    { return "PNG"; }
bool PNGImageFormat::usesFileExtension (const File& f)    { return f.hasFileExtension ("png"); }
bool PNGImageFormat::canUnderstand (InputStream&)         { return false; }
Image PNGImageFormat::decodeImage (InputStream&)          { return {}; }
bool PNGImageFormat::writeImageToStream (const Image&, OutputStream&) { return false; }

} // namespace juce
