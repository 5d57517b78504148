#include "SettingsTestSupport.h"
#include "settings/JsonNesting.h"
#include "settings/JsonText.h"
#include "settings/SettingsPlatform.h"
#include "settings/XdgConfigFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#if defined (_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#endif
#if ! defined (_WIN32)
 #include <csignal>
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <thread>
 #include <unistd.h>
#endif

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    // Every member a first run writes, in order; the session id's value stands as @ID@.
    const char* const firstRunFile =
        R"({"customScanPaths": [], "seenNewsIds": [], "lastSeenWhatsNewVersion": "", "showWhatsNewOnStartup": true, )"
        R"("sessionId": "@ID@", "showQuickStartOnOpen": true, "rightClickMode": 0, "uiScale": 100, "uiScalePlugin": -1, )"
        R"("showSynthQuickStart": true, "showModeOnboarding": true, "realisticPianoKeys": true, "barGroupShading": true, )"
        R"("pointTimeRail": false, "scanOverlayOnTop": false, "scanPanelSections": 1, "jiRootSource": 0, )"
        R"("viewBeforeBarOne": false, "timeSnapping": true, "pitchSnapping": true, "scaleWashBrightness": 1.0, )"
        R"("pitchBendRange": 48, "recordOffsetMs": 0, "followOffset": 0.0, "trackpadScrollSpeed": 4.0, )"
        R"("autoExpandTimeline": false, "hideGhostsDuringPlayback": false, "mpeHighSampleRecording": false, )"
        R"("recordSimplifyMode": 0, "recordSimplifyStrength": 1.0, "recordSimplifyStrengthExpr": 0.75, )"
        R"("recordCaptureLFOs": true, "midiInputsChosen": false, "preserveFineTuning": false, "voicePolishPass": true, )"
        R"("recordDefaultsV2": true, "mixerPanelOpen": true, "synthOpensDetached": true, "mixerPanelX": -1, "mixerPanelY": -1, )"
        R"("keyAnalysisBars": 4, "cameraFollowSmoothing": 0.5, "cameraRightClickFollow": true, "cameraShakeAmount": 0.0, )"
        R"("brushSimplify": 0.300000011920929, "recordCountIn": true, "brushSnapStart": true, "pianoKeyUserWidth": 0, )"
        R"("synthSpaceLock": false, "gridOpacity": 0.649999976158142, "themeGridOpacity": {}, "themeGridTone": {}, )"
        R"("pluginHostingMode": 0, "quickBarCollapsed": false, "keyboardLayout": 0, "useSoftwareRenderer": false, )"
        R"("settingsSchemaVersion": 0, "detachedSynthOnTop": true, "usageTelemetryEnabled": false})";

    bool isSessionId (const juce::String& id)
    {
        return id.length() == 32 && id.containsOnly ("0123456789abcdef") && id[12] == '4'
            && juce::String ("89ab").containsChar (id[16]);
    }
}

class FirstRun : public SettingsFolder {};

TEST_F (FirstRun, WritesEveryDefaultInOrderWithANewSessionId)
{
    ASSERT_FALSE (file.getParentDirectory().exists());

    AppSettings settings (file, store);
    settings.initialiseOnFirstUse();

    EXPECT_TRUE (settings.settingsFileMissing);
    EXPECT_TRUE (isSessionId (settings.sessionId)) << settings.sessionId;
    ASSERT_TRUE (file.existsAsFile());

    const auto written = fileText();
    EXPECT_EQ (written, juce::String (firstRunFile).replace ("@ID@", settings.sessionId));
    EXPECT_EQ (juce::JSON::parse (written).getDynamicObject()->getProperties().size(), 59);
}

TEST_F (FirstRun, FileIsOneLineOfAsciiWithoutBomOrFinalNewline)
{
    AppSettings settings (file, store);
    settings.customScanPaths.add (root);
    settings.lastSeenWhatsNewVersion = juce::String::fromUTF8 ("v2 \xe2\x80\x94 caf\xc3\xa9");
    settings.save();

    const auto bytes = fileBytes();
    const auto* data = reinterpret_cast<const unsigned char*> (bytes.data());
    ASSERT_GT (bytes.size(), 2u);
    EXPECT_EQ (data[0], '{');
    EXPECT_EQ (data[bytes.size() - 1], '}');

    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_TRUE (data[i] >= 0x20 && data[i] < 0x7f) << "byte " << i << " is " << (int) data[i];

    EXPECT_TRUE (fileText().contains ("\\u2014")) << "non-ASCII is written as \\u escapes";

    auto reread = loaded();
    EXPECT_EQ (reread->lastSeenWhatsNewVersion, settings.lastSeenWhatsNewVersion);
}

#if ! defined (_WIN32)
TEST_F (FirstRun, FileGetsTheUsersDefaultPermissions)
{
    for (const auto& [mask, expected] : { std::pair<mode_t, mode_t> { 022, 0644 }, { 077, 0600 } })
    {
        const auto previous = ::umask (mask);
        AppSettings settings (file, store);
        settings.save();
        ::umask (previous);

        struct stat info {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, expected) << std::oct << mask;
        file.deleteFile();
    }
}
#endif

#if defined (_WIN32)
TEST_F (FirstRun, FileIsNotHiddenAndCanBeRewrittenByOthers)
{
    // The control: a file made hidden must read back hidden, or this file system (Wine's,
    // without DOS attributes) cannot show the fault and the test cannot judge.
    const auto control = root.getChildFile ("hidden-control");
    ASSERT_TRUE (control.replaceWithText ("x"));
    ::SetFileAttributesW (control.getFullPathName().toWideCharPointer(), FILE_ATTRIBUTE_HIDDEN);
    const bool attributesKept = control.isHidden();
    control.deleteFile();

    if (! attributesKept)
        GTEST_SKIP() << "this file system does not keep the hidden attribute, so a hidden settings.json could not be seen";

    for (int save = 0; save < 2; ++save)   // created, then replaced over an existing file
    {
        AppSettings settings (file, store);
        settings.save();
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_FALSE (file.isHidden()) << "save " << save;

        // The companion application may save by truncating (CREATE_ALWAYS), which Windows
        // refuses for a hidden file.
        std::ofstream rewrite (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
        EXPECT_TRUE (rewrite.good()) << "save " << save;
    }
}
#endif

TEST_F (FirstRun, SessionIdsAreRandomVersion4)
{
    juce::StringArray ids;

    for (int i = 0; i < 20; ++i)
    {
        root.getChildFile ("Vellumtone").deleteRecursively();
        AppSettings settings (file, store);
        settings.initialiseOnFirstUse();
        ASSERT_TRUE (isSessionId (settings.sessionId)) << settings.sessionId;
        ids.addIfNotAlreadyThere (settings.sessionId);
    }

    EXPECT_EQ (ids.size(), 20);
}

// Numbers carry at most 15 decimals, the way the companion application writes them.
TEST (SettingsNumbers, AtMostFifteenDecimalsOutsideTheRangesWrittenInFull)
{
    const std::pair<double, const char*> cases[] = {
        { (double) 0.65f,               "0.649999976158142" },     // rounded down
        { 0.05000000074505806,          "0.050000000745058" },
        { (double) 0.3f,                "0.300000011920929" },
        { 0.1234567890123456789,        "0.123456789012346" },     // rounded up
        { -2.0 / 3.0,                   "-0.666666666666667" },
        { 1.5,                          "1.5" },
        { 0.75,                         "0.75" },
        { 999999.123456789,             "999999.123456788947806" },   // 15 places, not digits
        { 364.0,                        "364.0" },                // integers as before
        { -1.0,                         "-1.0" },
        { 0.0,                          "0.0" },
    };

    for (const auto& [value, expected] : cases)
        EXPECT_EQ (formatJsonDouble (value), juce::String (expected)) << value;

    // Outside 1e-5 .. 1e6 the text is JUCE's own, whatever its length; both ends belong there,
    // and so does a negative zero.
    for (const double value : { 1e-5, 2.5e-6, 1234567.891, 1e6 + 0.5, 1e6, -0.0 })
        EXPECT_EQ (formatJsonDouble (value), juce::JSON::toString (juce::var (value))) << value;

    // The formatting reaches numbers at every depth, and nothing else changes.
    juce::DynamicObject::Ptr object = new juce::DynamicObject();
    object->setProperty ("a", (double) 0.65f);
    object->setProperty ("b", juce::Array<juce::var> { 0.05000000074505806, 3, "x\n\t" });
    object->setProperty ("c", true);
    EXPECT_EQ (formatJson (juce::var (object.get())),
               R"({"a": 0.649999976158142, "b": [0.050000000745058, 3, "x\n\t"], "c": true})");
}

class ExistingFile : public SettingsFolder {};

TEST_F (ExistingFile, WithASessionIdIsLeftByteForByte)
{
    const juce::String original = "{ \"sessionId\" : \"abc\",\n \"uiScale\": 150, \"somethingNew\": [1, 2, 3] }\n";
    writeFile (original);
    const auto before = fileBytes();

    AppSettings settings (file, store);
    settings.initialiseOnFirstUse();

    EXPECT_EQ (settings.sessionId, "abc");
    EXPECT_EQ (settings.uiScale, 150);
    EXPECT_FALSE (settings.settingsFileMissing);
    EXPECT_TRUE (fileBytes() == before);
}

TEST_F (ExistingFile, WithoutUsableSessionIdIsRewrittenWholeDroppingUnknownKeys)
{
    for (const char* id : { "", R"(, "sessionId": "")", R"(, "sessionId": null)" })
    {
        writeFile (juce::String (R"({"uiScale": 175, "unknownKey": true, "themeGridTone": {"b": 0.5, "a": -2})") + id + "}");

        AppSettings settings (file, store);
        settings.initialiseOnFirstUse();
        ASSERT_TRUE (isSessionId (settings.sessionId));

        const auto written = fileText();
        EXPECT_FALSE (written.contains ("unknownKey")) << id;
        EXPECT_TRUE (written.contains (R"("uiScale": 175)")) << id;
        EXPECT_TRUE (written.contains (R"("themeGridTone": {"a": -1.0, "b": 0.5})")) << id;
        EXPECT_TRUE (written.contains (R"("sessionId": ")" + settings.sessionId + "\"")) << id;
        EXPECT_TRUE (written.contains (R"("settingsSchemaVersion": 1)")) << "migrated on load, written as such";
    }
}

TEST_F (ExistingFile, ThatCannotBeReadIsNeverOverwritten)
{
    const std::pair<const char*, juce::String> cases[] = {
        { "empty", "" },
        { "not JSON", "this is not json" },
        { "just null", "null" },
        { "truncated", R"({"uiScale": 150, "sessionId": )" },
        { "nested too deep for the parser's stack", juce::String::repeatedString ("[", 200000) },
        // The parser's strings take either quote, and after a '-' any character is a number's
        // first digit: a quote in those places opens no string, and the brackets after it count.
        { "a double quote in single quotes, then too deep", "['\"', " + juce::String::repeatedString ("[", 300000) },
        { "an escaped single quote in single quotes", "['\\'\"', " + juce::String::repeatedString ("[", 300000) },
        { "a double quote read as a number", "[-\", " + juce::String::repeatedString ("[", 300000) },
        { "a single quote read as a number", "[-', '\"', " + juce::String::repeatedString ("[", 300000) },
        { "too deep in an object's member", "{\"a\": '\"', \"b\": " + juce::String::repeatedString ("{\"c\": [", 150000) },
        { "binary", juce::String::fromUTF8 ("\x01\x02{\xff\xfe") },
    };

    for (const auto& [what, text] : cases)
    {
        writeFile (text);
        const auto before = fileBytes();

        AppSettings settings (file, store);
        settings.initialiseOnFirstUse();

        EXPECT_TRUE (fileBytes() == before) << what;
        EXPECT_TRUE (isSessionId (settings.sessionId)) << what << ": the id is still made, in memory";
        EXPECT_FALSE (settings.settingsFileMissing) << what;
        EXPECT_EQ (settings.uiScale, 100) << what;
        EXPECT_EQ (settings.trackpadScrollSpeed, 4.0f) << what << ": constructed defaults stay";
    }
}

TEST_F (ExistingFile, IsReadWhereverTheParserReadsIt)
{
    // Brackets that the parser takes as text, or never reaches, do not count as nesting.
    const auto brackets = juce::String::repeatedString ("[", 300);
    const std::pair<const char*, juce::String> cases[] = {
        { "brackets in a single-quoted string", "{\"uiScale\": 150, \"lastSeenWhatsNewVersion\": '" + brackets + "'}" },
        { "after the first value", "{\"uiScale\": 150, \"lastSeenWhatsNewVersion\": \"\"} " + brackets },
    };

    for (const auto& [what, text] : cases)
    {
        writeFile (text);
        auto settings = loaded();
        EXPECT_EQ (settings->lastLoad, AppSettings::LoadResult::parsed) << what;
        EXPECT_EQ (settings->uiScale, 150) << what;
    }

    EXPECT_EQ (loaded()->lastSeenWhatsNewVersion, "");
    writeFile (juce::String (cases[0].second));
    EXPECT_EQ (loaded()->lastSeenWhatsNewVersion, brackets);
}

TEST_F (ExistingFile, LargerThanAnySettingsFileIsNotRead)
{
    // A valid file padded with zeros, which end the text where they start: only the size
    // tells these two apart. Sparse where the file system allows, so cheap at any size.
    for (const auto& [size, expected] : { std::pair { maxSettingsFileBytes, AppSettings::LoadResult::parsed },
                                          std::pair { maxSettingsFileBytes + 1, AppSettings::LoadResult::unreadable } })
    {
        writeFile (R"({"uiScale": 150})");
        std::filesystem::resize_file (file.getFullPathName().toStdString(), size);

        AppSettings settings (file, store);
        settings.initialiseOnFirstUse();
        EXPECT_EQ (settings.lastLoad, expected) << size << " bytes";
        EXPECT_EQ (settings.uiScale, expected == AppSettings::LoadResult::parsed ? 150 : 100) << size << " bytes";
        EXPECT_FALSE (settings.settingsFileMissing);

        if (expected == AppSettings::LoadResult::unreadable)
        {
            EXPECT_EQ (file.getSize(), (juce::int64) size) << "an unreadable file is left alone";
        }
    }
}

TEST_F (ExistingFile, ASymbolicLinkStaysAndTheFileItLeadsToIsReplaced)
{
    const auto elsewhere = root.getChildFile ("dotfiles").getChildFile ("vellumtone.json");
    ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    const auto hop = root.getChildFile ("hop.json");
    const std::pair<const char*, std::vector<std::pair<juce::File, juce::String>>> cases[] = {
        // each link: where it is, and what it holds
        { "an absolute link", { { file, elsewhere.getFullPathName() } } },
        { "a relative link", { { file, "../dotfiles/vellumtone.json" } } },
        { "two links", { { file, hop.getFullPathName() }, { hop, "dotfiles/vellumtone.json" } } },
    };

    for (const auto& [what, links] : cases)
    {
        std::error_code error;

        for (const auto& [link, to] : links)
        {
            link.deleteFile();
            std::filesystem::create_symlink (to.toStdString(), link.getFullPathName().toStdString(), error);

            if (error)
                GTEST_SKIP() << "this file system makes no symbolic links: " << error.message();
        }

        for (const bool exists : { true, false })   // the file the links lead to, or not yet
        {
            elsewhere.deleteFile();

            if (exists)
            {
                ASSERT_TRUE (elsewhere.replaceWithText (R"({"uiScale": 150, "sessionId": ""})"));
            }

            AppSettings settings (file, store);
            settings.initialiseOnFirstUse();
            ASSERT_TRUE (isSessionId (settings.sessionId)) << what;

            for (const auto& [link, to] : links)
            {
                EXPECT_TRUE (std::filesystem::is_symlink (link.getFullPathName().toStdString())) << what << ": the link stays";
                EXPECT_EQ (juce::String (std::filesystem::read_symlink (link.getFullPathName().toStdString()).string()), to) << what;
            }

            const auto written = elsewhere.loadFileAsString();
            EXPECT_TRUE (written.contains (R"("sessionId": ")" + settings.sessionId + "\"")) << what << ", exists " << exists;
            EXPECT_EQ (written.contains (R"("uiScale": 150)"), exists) << what;

            for (const auto& folder : { file.getParentDirectory(), elsewhere.getParentDirectory() })
                EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, ".*.tmp"), 0) << what << ": no temporary file left";
        }
    }
}

#if ! defined (_WIN32)
TEST_F (ExistingFile, RewrittenKeepsItsPermissions)
{
    const auto previous = ::umask (022);

    for (const mode_t mode : std::initializer_list<mode_t> { 0600, 0640, 0604, 0444 })
    {
        writeFile (R"({"uiScale": 150})");
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), mode), 0);

        AppSettings settings (file, store);
        settings.initialiseOnFirstUse();
        ASSERT_TRUE (fileText().contains (settings.sessionId)) << "rewritten";

        struct stat info {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, mode) << std::oct << mode;
        file.deleteFile();
    }

    ::umask (previous);
}

#if defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define VT_TEST_ASAN 1
 #endif
#endif
#if defined (__SANITIZE_ADDRESS__) || defined (VT_TEST_ASAN)
constexpr bool runsUnderAddressSanitizer = true;
#else
constexpr bool runsUnderAddressSanitizer = false;
#endif

namespace
{
    /** initialiseOnFirstUse on file in a child process: how the load went, or why there is no
        answer (a crash, an exception, or no end within 30 s: a hang). */
    std::string firstUseInAChild (const juce::File& file)
    {
        const pid_t child = ::fork();

        if (child == 0)
        {
            // A read without end must end the child, not take the machine's memory with it
            // (under AddressSanitizer, whose shadow memory alone is larger, its own limit).
            if (! runsUnderAddressSanitizer)
            {
                const rlimit memory { 1ull << 30, 1ull << 30 };
                ::setrlimit (RLIMIT_AS, &memory);
            }

            // The child never returns into the test: whatever happens, it ends here.
            try
            {
                ShortcutStore store;
                AppSettings settings (file, store);
                settings.initialiseOnFirstUse();
                ::_exit ((int) settings.lastLoad);
            }
            catch (...)
            {
                ::_exit (100);
            }
        }

        if (child < 0)
            return "no child";

        for (int waited = 0; waited < 3000; ++waited)
        {
            int status = 0;

            if (::waitpid (child, &status, WNOHANG) == child)
            {
                if (WIFSIGNALED (status))
                    return "crashed with signal " + std::to_string (WTERMSIG (status));

                switch (WEXITSTATUS (status))
                {
                    case (int) AppSettings::LoadResult::missing:    return "missing";
                    case (int) AppSettings::LoadResult::unreadable: return "unreadable";
                    case (int) AppSettings::LoadResult::parsed:     return "parsed";
                    case 100:                                        return "threw";
                    default:                                         return "exit " + std::to_string (WEXITSTATUS (status));
                }
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
        return "still loading after 30 s";
    }
}

TEST_F (ExistingFile, ThatIsNoRegularFileIsNeitherWaitedForNorReadNorReplaced)
{
    const struct { const char* what; std::function<bool (const char*)> make; const char* expected; } cases[] = {
        { "a FIFO", [] (const char* path) { return ::mkfifo (path, 0600) == 0; }, "unreadable" },
        { "a link to /dev/zero", [] (const char* path) { return ::symlink ("/dev/zero", path) == 0; }, "unreadable" },
        { "a link to a FIFO", [this] (const char* path)
          {
              const auto fifo = root.getChildFile ("fifo").getFullPathName();
              return ::mkfifo (fifo.toRawUTF8(), 0600) == 0 && ::symlink (fifo.toRawUTF8(), path) == 0;
          }, "unreadable" },
        // The settings file's own rule for a folder in its place: missing, and left there.
        { "a folder", [] (const char* path) { return ::mkdir (path, 0700) == 0; }, "missing" },
    };

    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const auto path = file.getFullPathName();

    for (const auto& c : cases)
    {
        ASSERT_TRUE (c.make (path.toRawUTF8())) << c.what;
        struct stat before {};
        ASSERT_EQ (::lstat (path.toRawUTF8(), &before), 0);

        EXPECT_EQ (firstUseInAChild (file), c.expected) << c.what;

        struct stat after {};
        ASSERT_EQ (::lstat (path.toRawUTF8(), &after), 0) << c.what;
        EXPECT_EQ (after.st_ino, before.st_ino) << c.what << ": left as it was";
        EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, ".*.tmp"), 0) << c.what;

        if (::unlink (path.toRawUTF8()) != 0)
            ::rmdir (path.toRawUTF8());

        root.getChildFile ("fifo").deleteFile();
    }
}
#endif

// The nesting check reads as juce::JSON reads: wherever the parser's verdict can be asked
// (a root of brackets), it is the check's.
TEST (SettingsNesting, AgreesWithTheParser)
{
    const char* const texts[] = {
        "[]", "{}", "[1, 2,]", R"({"a": 1,})", R"({"": 1})", "{'a': 1}", R"({"a" 1})", R"({"a": 1 "b": 2})",
        R"(["\u00"])", R"(["\u0000"])", R"(["\u004a"])", R"(['\''])", R"(["\"])", R"(["a" "b"])",
        R"([-"])", R"([-", 1])", "[-'x', 1]", "[- 5]", "[1e]", "[-.5]", "[--5.]", "[-n.]", "[1x]", "[12345678901]",
        "[1.5e+3, -0, 0.]", "[-.,1]", "[-.e,1]", "[1e+,1]", "[1e-]", "[1E+]", "[-inf, 1]", "[-nan]", "[-Infinity]",
        "[-+5., 1]", "[1.2.3]", "[-e5.,1]", "[-\"e, 1]", "[1.e5, 0.0e0]", "[-00.5]", "[1e99999999999]", "[tru]", "[true, false, null]", "[nul]", "[1 2]", "[[[]]]", "[[]", "[{]}", "[}",
        "[\"\xe2\x80\x83\"]", "[ \t\r\n1 ]", "[1]trailing", R"({"a": [{"b": {}}]})", "[", "{", R"({"a")", R"({"a":)",
    };

    for (const auto* text : texts)
    {
        juce::var parsed;
        const bool parserReads = juce::JSON::parse (juce::String::fromUTF8 (text), parsed).wasOk();
        EXPECT_EQ (jsonNesting (juce::String::fromUTF8 (text), 256) == JsonNesting::fits, parserReads) << text;
    }

    EXPECT_EQ (jsonNesting ("[[[1]]]", 3), JsonNesting::fits);
    EXPECT_EQ (jsonNesting ("[[[[1]]]]", 3), JsonNesting::tooDeep);
    EXPECT_EQ (jsonNesting ("[[[[1 x", 3), JsonNesting::tooDeep) << "deep before it fails";
    EXPECT_EQ (jsonNesting ("[[[x [", 3), JsonNesting::malformed) << "fails before it is deep";
    EXPECT_EQ (jsonNesting ("[-", 256), JsonNesting::malformed) << "the parser would read past the end";
}

TEST_F (ExistingFile, NonObjectRootsGiveTheWhenAbsentValuesAndAreRewritten)
{
    for (const char* text : { "[1, 2]", "42", "\"settings\"", "true" })
    {
        writeFile (text);
        AppSettings settings (file, store);
        settings.initialiseOnFirstUse();

        EXPECT_EQ (settings.trackpadScrollSpeed, 3.0f) << text;
        EXPECT_EQ (settings.settingsSchemaVersion, 1) << text;
        EXPECT_TRUE (settings.customScanPaths.isEmpty());
        EXPECT_TRUE (fileText().startsWith ("{\"customScanPaths\": []")) << text;
    }
}

TEST_F (ExistingFile, AFolderInItsPlaceCountsAsMissingAndStays)
{
    ASSERT_TRUE (file.createDirectory());
    AppSettings settings (file, store);
    settings.initialiseOnFirstUse();

    EXPECT_TRUE (settings.settingsFileMissing);
    EXPECT_TRUE (file.isDirectory());
    EXPECT_EQ (root.getChildFile ("Vellumtone").getNumberOfChildFiles (juce::File::findFiles, "*"), 0)
        << "no temporary file is left behind";
}

TEST_F (ExistingFile, NoFolderAtAllMeansNoFile)
{
    AppSettings settings (juce::File(), store);
    settings.initialiseOnFirstUse();
    EXPECT_TRUE (settings.settingsFileMissing);
    EXPECT_TRUE (isSessionId (settings.sessionId));
    EXPECT_EQ (root.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

TEST_F (ExistingFile, ASecondSaveOfWhatWasReadChangesNothing)
{
    writeFile (R"({"sessionId": "s", "themeGridOpacity": {"Z": 0.25, "a": 0.5}, "seenNewsIds": ["x"], "gridOpacity": 0.1,)"
               R"( "settingsSchemaVersion": 3, "shortcuts": {"toolPencil": {"key": "q"}}, "modifiers": {"highlightSelect": "alt"}})");
    auto first = loaded();
    first->save();
    const auto once = fileBytes();

    ShortcutStore otherStore;
    AppSettings second (file, otherStore);
    second.load();
    second.save();
    EXPECT_TRUE (fileBytes() == once);
    EXPECT_TRUE (fileText().endsWith (R"("shortcuts": {"toolPencil": {"key": "q", "alt": "m"}}, "modifiers": {"highlightSelect": "alt"}})"));
}

struct KeyCase
{
    const char* name;
    const char* json;
    std::function<void (const AppSettings&)> check;
};

class SettingsKeys : public SettingsFolder, public ::testing::WithParamInterface<KeyCase> {};

TEST_P (SettingsKeys, ReadAsSpecified)
{
    writeFile (GetParam().json);
    GetParam().check (*loaded());
}

#define CHECK(expr) [] (const AppSettings& s) { EXPECT_TRUE (expr) << #expr; }

// Folders that exist differ by platform.
#if ! defined(_WIN32)
const KeyCase scanPathsOnlyFolders { "scanPathsOnlyFolders",
                                     R"({"customScanPaths": ["/", "/no/such/folder", "/etc/hostname", "/tmp", "/"]})",
                                     CHECK (s.customScanPaths.size() == 3 && s.customScanPaths[0] == juce::File ("/")
                                            && s.customScanPaths[1] == juce::File ("/tmp")) };
#else
const KeyCase scanPathsOnlyFolders {
    "scanPathsOnlyFolders",
    R"({"customScanPaths": ["C:\\windows", "C:\\no\\such\\folder", "C:\\windows\\win.ini", "C:\\windows"]})",
    CHECK (s.customScanPaths.size() == 2 && s.customScanPaths[0] == juce::File ("C:\\windows"))
};
#endif

INSTANTIATE_TEST_SUITE_P (
    Cases, SettingsKeys,
    ::testing::Values (
        KeyCase { "uiScaleAbove", R"({"uiScale": 250})", CHECK (s.uiScale == 200) },
        KeyCase { "uiScaleBelow", R"({"uiScale": 50})", CHECK (s.uiScale == 100) },
        KeyCase { "uiScaleFraction", R"({"uiScale": 150.7})", CHECK (s.uiScale == 150) },
        KeyCase { "uiScaleText", R"({"uiScale": "120"})", CHECK (s.uiScale == 120) },
        KeyCase { "uiScaleNull", R"({"uiScale": null})", CHECK (s.uiScale == 100) },
        KeyCase { "uiScaleHuge", R"({"uiScale": 1e300})", CHECK (s.uiScale == 200) },
        KeyCase { "uiScalePluginNeg", R"({"uiScalePlugin": -5})", CHECK (s.uiScalePlugin == -5) },
        KeyCase { "uiScalePlugin99", R"({"uiScalePlugin": 99})", CHECK (s.uiScalePlugin == 100) },
        KeyCase { "keyAnalysis16", R"({"keyAnalysisBars": 16})", CHECK (s.keyAnalysisBars == 16) },
        KeyCase { "keyAnalysis2", R"({"keyAnalysisBars": 2})", CHECK (s.keyAnalysisBars == 4) },
        KeyCase { "keyAnalysis0", R"({"keyAnalysisBars": 0})", CHECK (s.keyAnalysisBars == 4) },
        KeyCase { "keyAnalysisMinus1", R"({"keyAnalysisBars": -1})", CHECK (s.keyAnalysisBars == 4) },
        KeyCase { "keyAnalysis64", R"({"keyAnalysisBars": 64})", CHECK (s.keyAnalysisBars == 4) },
        KeyCase { "pitchBend0", R"({"pitchBendRange": 0})", CHECK (s.pitchBendRange == 1) },
        KeyCase { "pitchBend200", R"({"pitchBendRange": 200})", CHECK (s.pitchBendRange == 96) },
        KeyCase { "recordOffset", R"({"recordOffsetMs": -200})", CHECK (s.recordOffsetMs == -150) },
        KeyCase { "scaleWash", R"({"scaleWashBrightness": 0.1})", CHECK (s.scaleWashBrightness == 0.5f) },
        KeyCase { "brushSimplify", R"({"brushSimplify": 0})", CHECK (s.brushSimplify == 0.05f) },
        KeyCase { "followOffset", R"({"followOffset": 9})", CHECK (s.followOffset == 4.0) },
        // A subnormal reads as 0 (it does not survive JUCE's write and read); a tiny normal stays
        // (not compared exactly: the Windows build parses numbers with JUCE's own reader).
        KeyCase { "followOffsetSubnormal", R"({"followOffset": 1e-308})", CHECK (s.followOffset == 0.0) },
        KeyCase { "followOffsetTiny", R"({"followOffset": 1e-300})", CHECK (s.followOffset > 0.0 && s.followOffset < 1e-299) },
        KeyCase { "trackpadAbsent", R"({})", CHECK (s.trackpadScrollSpeed == 3.0f) },
        KeyCase { "trackpadClamped", R"({"trackpadScrollSpeed": 0.2})", CHECK (s.trackpadScrollSpeed == 1.0f) },
        KeyCase { "boolFromNumber", R"({"timeSnapping": 0, "pointTimeRail": 2})",
                  CHECK (! s.timeSnapping && s.pointTimeRail) },
        KeyCase { "nullBoolIsFalse", R"({"showQuickStartOnOpen": null})", CHECK (! s.showQuickStartOnOpen) },
        KeyCase { "intFromBool", R"({"rightClickMode": true})", CHECK (s.rightClickMode == 1) },
        KeyCase { "recordDefaultsOld",
                  R"({"recordSimplifyMode": 2, "recordSimplifyStrength": 0.2, "recordSimplifyStrengthExpr": 0.1})",
                  CHECK (s.recordSimplifyMode == 0 && s.recordSimplifyStrength == 1.0f
                         && s.recordSimplifyStrengthExpr == 0.75f) },
        KeyCase { "recordDefaultsV2",
                  R"({"recordSimplifyMode": 2, "recordSimplifyStrength": 0.2, "recordDefaultsV2": true})",
                  CHECK (s.recordSimplifyMode == 2 && s.recordSimplifyStrength == 0.2f) },
        KeyCase { "schemaMigration", R"({"useSoftwareRenderer": true, "settingsSchemaVersion": 0})",
                  CHECK (! s.useSoftwareRenderer && s.settingsSchemaVersion == 1) },
        KeyCase { "schemaAbsent", R"({"useSoftwareRenderer": true})",
                  CHECK (! s.useSoftwareRenderer && s.settingsSchemaVersion == 1) },
        KeyCase { "schemaCurrent", R"({"useSoftwareRenderer": true, "settingsSchemaVersion": 1})",
                  CHECK (s.useSoftwareRenderer&& s.settingsSchemaVersion == 1) },
        KeyCase { "schemaLater", R"({"settingsSchemaVersion": 7})", CHECK (s.settingsSchemaVersion == 7) },
        KeyCase { "seenNewsDeduplicated", R"({"seenNewsIds": ["a", "a", "b", "A"]})",
                  CHECK (s.seenNewsIds == juce::StringArray ({ "a", "b", "A" })) },
        KeyCase { "seenNewsWrongType", R"({"seenNewsIds": "a"})", CHECK (s.seenNewsIds.isEmpty()) },
        scanPathsOnlyFolders,
        KeyCase { "themeGridOrderAndClamp", R"({"themeGridOpacity": {"B": 2.0, "A": -1}})",
                  CHECK (s.themeGridOpacity.size() == 2 && s.themeGridOpacity.begin()->first == "A"
                         && s.themeGridOpacity.at ("A") == 0.0f && s.themeGridOpacity.at ("B") == 1.0f) },
        KeyCase { "themeGridCaseSensitiveOrder", R"({"themeGridTone": {"b": 0.1, "B": 0.2, "a": -3}})",
                  CHECK (s.themeGridTone.begin()->first == "B" && s.themeGridTone.at ("a") == -1.0f) },
        KeyCase { "themeGridWrongType", R"({"themeGridTone": [1, 2]})", CHECK (s.themeGridTone.empty()) },
        KeyCase { "emptyMidiFolder", R"({"defaultMidiDirectory": ""})",
                  CHECK (s.defaultMidiDirectory == juce::File()) },
        KeyCase { "midiFolder", R"({"defaultMidiDirectory": "/music/midi"})",
                  CHECK (s.defaultMidiDirectory == juce::File ("/music/midi")) },
        KeyCase { "hostingModeClamped", R"({"pluginHostingMode": 9, "keyboardLayout": -4})",
                  CHECK (s.pluginHostingMode == 2 && s.keyboardLayout == 0) },
        KeyCase { "sessionIdFromNumber", R"({"sessionId": 12})", CHECK (s.sessionId == "12") }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

#undef CHECK

TEST_F (SettingsFolder, WrittenFileOmitsEmptyFilesAndKeepsTheOthers)
{
    const auto browse = root.getChildFile ("browse").getFullPathName();
    const auto quoted = [] (const juce::String& path) { return juce::JSON::toString (path); };
    writeFile (R"({"sessionId": "id", "defaultMidiDirectory": "", "lastBrowseDirectory": )" + quoted (browse)
               + R"(, "customScanPaths": [)" + quoted (root.getFullPathName()) + "]}");
    auto settings = loaded();
    settings->save();

    const auto written = fileText();
    EXPECT_FALSE (written.contains ("defaultMidiDirectory"));
    EXPECT_TRUE (written.endsWith (R"("usageTelemetryEnabled": false, "lastBrowseDirectory": )" + quoted (browse) + "}")) << written;
    EXPECT_TRUE (written.startsWith (R"({"customScanPaths": [)" + quoted (root.getFullPathName()) + "], ")) << written;
}

TEST (SettingsScale, EffectiveScaleComesFromUiScaleClamped)
{
    ShortcutStore store;
    AppSettings s (juce::File(), store);

    const std::pair<int, int> cases[] = { { 100, 100 }, { 150, 150 }, { 200, 200 }, { 250, 200 }, { 50, 100 } };
    for (auto [percent, scale] : cases)
    {
        s.uiScale = percent;
        EXPECT_EQ (effectiveUiScale (s), scale) << percent;
    }

    s.uiScale = 150;
    s.uiScalePlugin = 120;
    EXPECT_EQ (effectiveUiScale (s), 150) << "uiScalePlugin has no effect while usePluginScale is off";
    s.usePluginScale = true;
    EXPECT_EQ (effectiveUiScale (s), 120);
}

#if defined (_WIN32)
TEST (SettingsLocation, RoamingApplicationData)
{
    const auto file = settingsFile();
    EXPECT_TRUE (file.getFullPathName().endsWithIgnoreCase ("\\AppData\\Roaming\\Vellumtone\\settings.json")) << file.getFullPathName();
    EXPECT_TRUE (file.getParentDirectory().isDirectory()) << "made on the way";
}
#endif

TEST (SettingsLocation, XdgConfigHomeThenHomeDotConfig)
{
    const struct { const char* xdg; const char* home; const char* expected; } cases[] = {
        { "/custom/config", "/home/ann", "/custom/config" },
        { "", "/home/ann", "/home/ann/.config" },
        { "relative/config", "/home/ann", "/home/ann/.config" },
        { "", "/home/ann/", "/home/ann/.config" },
        { "", "", "" },
        { "", "nowhere", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (xdgConfigFolder (c.xdg, c.home), c.expected) << c.xdg << " | " << c.home;
}
