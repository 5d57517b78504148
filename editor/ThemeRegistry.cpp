/*
 * Fills a table of named palettes and hands out one colour from the selected one. accentColour
 * goes through themeRegistry, whose single instance is built on the first call, and picks the
 * palette by the registry's current index. That index starts at 0, so the order of the rows
 * decides which palette is in use.
 */
#include "ThemeRegistry.h"

namespace vellumtone
{

ThemeRegistry::ThemeRegistry()
{
    palettes.reserve (13);
    // A row is a name, eight ARGB colours and a scalar. A row with fewer colours would still
    // compile, with the rest zero and therefore transparent.
    palettes = {
        { "Midnight",   { 0xFF090D18, 0xFF000000, 0xFF22C534, 0xFF3B82F6, 0xFF41CC58, 0xFF141A25, 0xFFFBBF24, 0xFF22C55E }, 0.65f },
        { "Verdant",    { 0xFFFFFFFF, 0xFF111811, 0xFF18CB1B, 0xFF0AA9D8, 0xFF3FCD1C, 0xFF9AA4AD, 0xFFFFAD00, 0xFF22C55E }, 0.3f },
        { "Obsidian",   { 0xFF111111, 0xFF0A0A0A, 0xFFA78BFA, 0xFF2DD4BF, 0xFF8B5CF6, 0xFF222222, 0xFFF472B6, 0xFF22C55E }, 0.65f },
        { "Deep Ocean", { 0xFF03060B, 0xFF020408, 0xFF38BDF8, 0xFFF59E0B, 0xFF0EA5E9, 0xFF162640, 0xFF67E8F9, 0xFF22C55E }, 0.65f },
        { "Ember",      { 0xFF1A0A0A, 0xFF120606, 0xFFF97316, 0xFF38BDF8, 0xFFEA580C, 0xFF2A1515, 0xFFEF4444, 0xFF22C55E }, 0.65f },
        { "Slate",      { 0xFF1E1E2E, 0xFF151520, 0xFF94A3B8, 0xFF60A5FA, 0xFF64748B, 0xFF2A2A3A, 0xFFF1F5F9, 0xFF22C55E }, 0.65f },
        { "Sakura",     { 0xFF1A0F1A, 0xFF130A13, 0xFFF472B6, 0xFFA78BFA, 0xFFEC4899, 0xFF2A1A2A, 0xFFA78BFA, 0xFF22C55E }, 0.65f },
        { "Yams",       { 0xFFFFFFFF, 0xFF271301, 0xFFF98107, 0xFF0D9488, 0xFFFF7A02, 0xFFC7B8B2, 0xFFEF4444, 0xFF22C55E }, 0.65f },
        { "B/W",        { 0xFFF0F0F0, 0xFFDEDEDE, 0xFFFFFFFF, 0xFF666666, 0xFF333333, 0xFFCCCCCC, 0xFFEF4444, 0xFF22C55E }, 0.65f },
        { "Crimson",    { 0xFF000000, 0xFF120404, 0xFFBD3131, 0xFFFBBF24, 0xFFB91C1C, 0xFF270000, 0xFFFBBF24, 0xFF22C55E }, 0.65f },
        { "Neon",       { 0xFF070915, 0xFF040610, 0xFF91F61B, 0xFFF472B6, 0xFF7DDD15, 0xFF0E1225, 0xFF22C55E, 0xFF22C55E }, 0.65f },
        { "Cloudscape", { 0xFF7EC8F0, 0xFF2D4A61, 0xFF1C7AB8, 0xFF3FBF5F, 0xFFF2FBFF, 0xFF4AA8DE, 0xFFFFFFFF, 0xFF34A853 }, 0.3f },
        { "Custom",     { 0xFF0F172A, 0xFF0A0F1A, 0xFF22C55E, 0xFF3B82F6, 0xFF52BA63, 0xFF1E293B, 0xFFFBBF24, 0xFF22C55E }, 0.65f },
    };
}

ThemeRegistry& themeRegistry()
{
    static ThemeRegistry registry;
    return registry;
}

juce::Colour accentColour()
{
    auto& registry = themeRegistry();
    // The subscript isn't range-checked, so current must stay between 0 and 12. At 0 this returns
    // 0xFF22C534.
    return juce::Colour (registry.palettes[(size_t) registry.current].colours[2]);
}

} // namespace vellumtone
