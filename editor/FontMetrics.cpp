/*
 * Finds two tables in a font file held in memory and reads a pair of vertical metrics from fixed
 * offsets in each. readVerticalMetrics tells findTable how many bytes it is about to read, so the
 * reads that follow need no bounds checks of their own. Both tables must be found, or the result
 * is empty. The pointers passed around lead into the caller's buffer.
 */
#include "FontMetrics.h"

#include <cstdint>
#include <cstdlib>

namespace vellumtone
{
namespace
{
    // Font files are big-endian throughout.
    std::uint32_t u16 (const unsigned char* p) noexcept { return (std::uint32_t) ((p[0] << 8) | p[1]); }
    // The narrowing cast brings the sign back: 0xFF38 becomes -200.
    std::int32_t  s16 (const unsigned char* p) noexcept { return (std::int16_t) u16 (p); }
    std::uint32_t u32 (const unsigned char* p) noexcept { return (u16 (p) << 16) | u16 (p + 2); }

    /** The bytes of table tag, if at least minLength of them lie inside the file. */
    const unsigned char* findTable (const unsigned char* data, std::size_t size, const char* tag, std::size_t minLength) noexcept
    {
        if (size < 12)
            return nullptr;

        const std::size_t numTables = u16 (data + 4);

        for (std::size_t i = 0; i < numTables; ++i)
        {
            // Records of 16 bytes follow a 12-byte header, so record 2 starts at byte 44.
            const std::size_t record = 12 + 16 * i;

            if (record + 16 > size)
                return nullptr;

            const auto* r = data + record;

            if (r[0] == (unsigned char) tag[0] && r[1] == (unsigned char) tag[1]
                && r[2] == (unsigned char) tag[2] && r[3] == (unsigned char) tag[3])
            {
                const std::size_t offset = u32 (r + 8), length = u32 (r + 12);
                // offset is compared with size first, because the unsigned size - offset would
                // wrap round for an offset past the end.
                return length >= minLength && offset <= size && size - offset >= minLength ? data + offset : nullptr;
            }
        }

        return nullptr;
    }
} // namespace

std::optional<VerticalMetrics> readVerticalMetrics (const void* fontData, std::size_t size) noexcept
{
    const auto* data = static_cast<const unsigned char*> (fontData);

    if (data == nullptr)
        return std::nullopt;

    const auto* hhea = findTable (data, size, "hhea", 8);
    const auto* os2 = findTable (data, size, "OS/2", 78);

    if (hhea == nullptr || os2 == nullptr)
        return std::nullopt;

    VerticalMetrics m;
    m.hheaAscent = s16 (hhea + 4);
    m.hheaDescent = std::abs (s16 (hhea + 6));
    m.winAscent = (int) u16 (os2 + 74);
    m.winDescent = (int) u16 (os2 + 76);
    return m;
}

} // namespace vellumtone
