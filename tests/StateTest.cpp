#include "TestBuses.h"
#include "plugin/VoiceSendProcessor.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    juce::MemoryBlock blobOf (const juce::String& xmlText)
    {
        const auto xml = juce::parseXML (xmlText);
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary (*xml, blob);
        return blob;
    }

    juce::MemoryBlock rawBlob (std::initializer_list<unsigned char> header, const std::string& text)
    {
        juce::MemoryBlock blob (header.begin(), header.size());
        blob.append (text.data(), text.size());
        return blob;
    }

    struct Settings
    {
        int bus;
        bool enabled;
        float gainDb;
    };

    Settings settingsOf (VoiceSendProcessor& p) { return { p.getBusIndex(), p.sendEnabled.load(), p.gainDb.load() }; }
}

class State : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };

    void restore (const juce::MemoryBlock& blob) { processor.setStateInformation (blob.getData(), (int) blob.getSize()); }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        return blob;
    }
};

TEST_F (State, FreshInstanceSavesTheseExactBytes)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VellumtoneFX bus=\"0\" enabled=\"1\" gainDb=\"0.0\"/>";
    juce::MemoryBlock expected;
    expected.append ("VC2!", 4);
    const auto length = (std::uint32_t) xml.size();
    const unsigned char lengthBytes[4] = { (unsigned char) length, (unsigned char) (length >> 8), (unsigned char) (length >> 16), (unsigned char) (length >> 24) };
    expected.append (lengthBytes, 4);
    expected.append (xml.data(), xml.size());
    expected.append ("", 1);

    const auto blob = save();
    EXPECT_EQ (blob.toString(), expected.toString());
    EXPECT_TRUE (blob == expected) << std::string ((const char*) blob.getData() + 8, blob.getSize() - 8);
    EXPECT_EQ (blob.getSize(), xml.size() + 9);
}

TEST_F (State, SavingTwiceGivesTheSameBytes)
{
    processor.gainDb = 3.3f;
    EXPECT_TRUE (save() == save());
}

TEST_F (State, RoundTripIsBitExact)
{
    const Settings cases[] = {
        { 5, false, 7.3f },
        { 7, true, -11.5f },
        { 1, false, 0.1f },
        { 2, true, 1.0e-30f },
        { 6, true, -0.0f },
        { 3, false, -123456.789f },   // far below the floor: its gain is 0, which a float holds
        { 4, true, 770.0f },          // the loudest whole dB whose gain a float still holds
        { 0, true, std::numeric_limits<float>::denorm_min() },
    };

    for (const auto& c : cases)
    {
        processor.selectBus (c.bus);
        processor.sendEnabled = c.enabled;
        processor.gainDb = c.gainDb;
        const auto blob = save();

        ScopedBusNames otherNames;
        VoiceSendProcessor restored { otherNames.prefix };
        restored.setStateInformation (blob.getData(), (int) blob.getSize());

        const auto got = settingsOf (restored);
        EXPECT_EQ (got.bus, c.bus);
        EXPECT_EQ (got.enabled, c.enabled);
        const float expected = c.gainDb;
        EXPECT_EQ (std::memcmp (&got.gainDb, &expected, sizeof (float)), 0) << c.gainDb << " came back as " << got.gainDb;
        EXPECT_TRUE (restored.getVoiceBus().isOpen());
    }
}

TEST_F (State, DamagedOrForeignBlobsChangeNothing)
{
    processor.selectBus (4);
    processor.sendEnabled = false;
    processor.gainDb = -3.5f;
    const auto good = save();

    auto truncated = good;
    truncated.setSize (good.getSize() / 2);

    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData())[0] = 'W';

    const struct { const char* what; juce::MemoryBlock blob; } cases[] = {
        { "empty", {} },
        { "8 bytes", rawBlob ({ 'V', 'C', '2', '!', 10, 0, 0, 0 }, "") },
        { "wrong magic", wrongMagic },
        { "length 0", rawBlob ({ 'V', 'C', '2', '!', 0, 0, 0, 0 }, "<VellumtoneFX bus=\"1\"/>") },
        { "negative length", rawBlob ({ 'V', 'C', '2', '!', 0xFF, 0xFF, 0xFF, 0xFF }, "<VellumtoneFX bus=\"1\"/>") },
        { "not XML", rawBlob ({ 'V', 'C', '2', '!', 20, 0, 0, 0 }, "this is not xml at all") },
        { "truncated", truncated },
        { "other tag", blobOf ("<OtherPlugin bus=\"1\" enabled=\"1\" gainDb=\"2.0\"/>") },
        { "binary noise", rawBlob ({ 0x00, 0xFF, 0x13, 0x37 }, std::string (200, '\xA5')) },
        // Malformed UTF-8 that JUCE 7's XML reader would follow past the end of the blob.
        { "malformed UTF-8", rawBlob ({ 'V', 'C', '2', '!', 48, 0, 0, 0 }, "<VellumtoneFX bus=\"1\" enabled=\"1\" gainDb=\"2\xFF\xFF\xFF") },
        // A processing instruction inside an element, on which JUCE 7's XML reader loops forever.
        { "processing instruction inside", rawBlob ({ 'V', 'C', '2', '!', 60, 0, 0, 0 }, "<VellumtoneFX bus=\"1\"><?x(mg=\"UT\"?>\n\n\"<m?>\n<VellumtoneFX") },
        // A hexadecimal character reference cut off by the end of the text, in content and in
        // an attribute: JUCE 7's XML reader steps over the end and reads past the blob.
        { "hex reference at the end", rawBlob ({ 'V', 'C', '2', '!', 25, 0, 0, 0 }, "<VellumtoneFX bus=\"1\">&#x") },
        { "hex reference at the end of an attribute", rawBlob ({ 'V', 'C', '2', '!', 24, 0, 0, 0 }, "<VellumtoneFX bus=\"&#X1f") },
        // An entity JUCE 7 doesn't know is parsed as XML of its own when it starts with '<'; the
        // ';' that ends it leaves a reference inside cut off, with the same result.
        { "cut-off reference inside an unknown entity", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"1\">&<x>y&#xEEEEEE;") },
        { "unknown entity", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"&nbsp;1\"/>") },
        { "reference without its semicolon", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"&#x31 \"/>") },
        // An overlong UTF-8 form of '&' (0xC0 0xA6), which the reader decodes as '&', before a
        // cut-off reference.
        { "overlong '&' before a cut-off reference", rawBlob ({ 'V', 'C', '2', '!', 0xD9, 0x22, 0x3F, 0x3E }, "<V>\xC0\xA6#x") },
        { "overlong '<'", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "\xC0\xBCVellumtoneFX bus=\"1\"/>") },
        { "UTF-8 surrogate", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"1\xED\xA0\x80\"/>") },
        { "UTF-8 past U+10FFFF", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"1\xF4\x90\x80\x80\"/>") },
        // References to code points XML has no character for.
        { "reference past U+10FFFF", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"&#xEEEEEE;\"/>") },
        { "reference to a surrogate", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"&#55296;\"/>") },
        { "reference to NUL", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"&#0;1\"/>") },
        { "reference with more digits than it needs", rawBlob ({ 'V', 'C', '2', '!', 40, 0, 0, 0 }, "<VellumtoneFX bus=\"&#x0000035;\"/>") },
    };

    for (const auto& c : cases)
    {
        restore (c.blob);
        const auto s = settingsOf (processor);
        EXPECT_EQ (s.bus, 4) << c.what;
        EXPECT_FALSE (s.enabled) << c.what;
        EXPECT_EQ (s.gainDb, -3.5f) << c.what;
        EXPECT_TRUE (processor.getVoiceBus().isOpen()) << c.what;
    }
}

TEST_F (State, WholeCharacterReferencesAreStillRead)
{
    // The guard against cut-off references leaves whole ones alone (hexadecimal, decimal, named).
    restore (rawBlob ({ 'V', 'C', '2', '!', 60, 0, 0, 0 }, "<VellumtoneFX bus=\"&#x35;\" enabled=\"&#48;\" gainDb=\"&quot;\"/>"));
    const auto s = settingsOf (processor);
    EXPECT_EQ (s.bus, 5);
    EXPECT_FALSE (s.enabled);

    // And well-formed UTF-8 of every length, and references to the highest characters XML has.
    restore (rawBlob ({ 'V', 'C', '2', '!', 90, 0, 0, 0 }, "<VellumtoneFX a=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5&#x10FFFF;&#65533;\" bus=\"3\" enabled=\"1\"/>"));
    EXPECT_EQ (settingsOf (processor).bus, 3);
    EXPECT_TRUE (settingsOf (processor).enabled);
}

TEST_F (State, AttributesAreReadLeniently)
{
    const struct { const char* xml; Settings expected; } cases[] = {
        { "<VellumtoneFX bus=\"2\" enabled=\"0\" gainDb=\"-6.5\"/>",  { 2, false, -6.5f } },
        { "<VellumtoneFX bus=\"12\" enabled=\" T\" gainDb=\"1\"/>",   { 7, true, 1.0f } },
        { "<VellumtoneFX bus=\"-3\" enabled=\"yes\" gainDb=\"40\"/>", { 0, true, 40.0f } },
        { "<VellumtoneFX bus=\"abc\" enabled=\"false\"/>",            { 0, false, 0.0f } },
        { "<VellumtoneFX bus=\" 5x\" enabled=\"no\" gainDb=\"1e2\"/>", { 5, false, 100.0f } },
        { "<VellumtoneFX/>",                                          { 0, true, 0.0f } },
        { "<vellumtonefx bus=\"6\" enabled=\"0\"/>",                  { 6, false, 0.0f } },   // tag case is ignored
        { "<VELLUMTONEFX bus=\"1\"><child/></VELLUMTONEFX>",          { 1, true, 0.0f } },
        // The gain as a number reads: spaces, a sign, as much as reads as one.
        { "<VellumtoneFX gainDb=\" +2.5e1dB\"/>",                      { 0, true, 25.0f } },
        { "<VellumtoneFX gainDb=\"-.5\"/>",                            { 0, true, -0.5f } },
        { "<VellumtoneFX gainDb=\"loud\"/>",                           { 0, true, 0.0f } },
        // A long exponent (JUCE 7's own reader overflows an int on it), and values no float
        // holds, or that aren't numbers to it: never an infinite gain, the default instead.
        { "<VellumtoneFX gainDb=\"0e100000030003\"/>",                 { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"1e400\"/>",                          { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"1e39\"/>",                           { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"inf\"/>",                            { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"nan\"/>",                            { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"0x10\"/>",                           { 0, true, 0.0f } },
        // A trim whose gain no float holds is as unreadable; one whose gain is 0 is silence.
        { "<VellumtoneFX gainDb=\"800\"/>",                            { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"1e3\"/>",                            { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"771\"/>",                            { 0, true, 0.0f } },
        { "<VellumtoneFX gainDb=\"770\"/>",                            { 0, true, 770.0f } },
        { "<VellumtoneFX gainDb=\"-1e3\"/>",                           { 0, true, -1000.0f } },
    };

    for (const auto& c : cases)
    {
        processor.selectBus (3);
        processor.sendEnabled = ! c.expected.enabled;
        processor.gainDb = 99.0f;

        restore (blobOf (c.xml));
        const auto s = settingsOf (processor);
        EXPECT_EQ (s.bus, c.expected.bus) << c.xml;
        EXPECT_EQ (s.enabled, c.expected.enabled) << c.xml;
        EXPECT_EQ (s.gainDb, c.expected.gainDb) << c.xml;
    }
}

TEST_F (State, RestoringTheMappedBusLeavesItsSegmentUntouched)
{
    processor.selectBus (2);
    auto& header = processor.getVoiceBus().getSegment()->header;
    header.magic = 0;          // a reopen would re-initialise and clear this
    header.writeIndex = 99;

    restore (blobOf ("<VellumtoneFX bus=\"2\" enabled=\"1\" gainDb=\"0.0\"/>"));
    EXPECT_EQ (header.writeIndex, 99u);
    EXPECT_EQ (header.magic, 0u);
}

TEST_F (State, RestoringAClosedBusRetriesIt)
{
    processor.getVoiceBus().close();
    restore (blobOf ("<VellumtoneFX bus=\"0\"/>"));
    EXPECT_TRUE (processor.getVoiceBus().isOpen());
}
