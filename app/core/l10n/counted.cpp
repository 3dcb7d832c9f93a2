// Counted texts: the CLDR plural category of a whole number in each of our
// languages, and the singular forms of the messages that hold a count. The
// catalogue holds each message's form for "other"; languages whose other
// form reads wrong for one (English "1 items") get theirs here. Russian and
// Polish word their counted messages as "label: n", right for every number;
// Japanese, Chinese and Korean have one form.
#include <array>

#include "app/core/l10n.hpp"

namespace ombix::app::l10n {

namespace {

using L = Language;

// One singular wording for one pair of language and message. counted() scans the rows in order and
// takes the first that matches, so a second row for the same pair would never be shown. A pair
// without a row is no error: Swedish has none for kItems, so a count of 1 there gets the
// catalogue's text.
struct OneForm {
    L language;
    MessageId id;
    // A whole replacement for the catalogue text, not a suffix or a patch. It must hold the same
    // markers that callers fill for this message, such as {n}, {size} or {secs}: a marker missing
    // here silently drops its value, and one that nobody fills is shown to the user as it stands.
    // Some rows, such as "item", are a bare word without the number.
    std::string_view text;
};

// clang-format off
constexpr OneForm kOne[] = {
    {L::English, msg::kItems, "item"},
    {L::English, msg::kEntriesRead, "entry read"},
    {L::English, msg::kNoErrorsFoundNItems, "No errors found: {n} item tested in {secs}."},
    {L::English, msg::kNFilesSize, "{n} file, {size}"},
    {L::English, msg::kExtractNItems, "Extract {n} Item…"},
    {L::English, msg::kExtractedNItemsSizeIn, "Extracted {n} item ({size}) in {secs}."},
    {L::English, msg::kDeleteNItemsFromThe, "Delete {n} item from the archive?"},
    {L::English, msg::kExtractingNArchives, "Extracting {n} archive"},
    {L::English, msg::kExtractedNArchivesSizeIn, "Extracted {n} archive ({size}) in {secs}."},
    {L::English, msg::kOkOfNArchivesWere, "{ok} of {n} archive was extracted."},
    {L::English, msg::kNItemsLeftOut, "{n} item left out"},

    {L::NorwegianBokmal, msg::kItems, "objekt"},
    {L::NorwegianBokmal, msg::kEntriesRead, "oppføring lest"},
    {L::NorwegianBokmal, msg::kNoErrorsFoundNItems, "Ingen feil funnet: {n} objekt testet på {secs}."},
    {L::NorwegianBokmal, msg::kNFilesSize, "{n} fil, {size}"},
    {L::NorwegianBokmal, msg::kExtractNItems, "Pakk ut {n} objekt…"},
    {L::NorwegianBokmal, msg::kExtractedNItemsSizeIn, "Pakket ut {n} objekt ({size}) på {secs}."},
    {L::NorwegianBokmal, msg::kDeleteNItemsFromThe, "Vil du slette {n} objekt fra arkivet?"},
    {L::NorwegianBokmal, msg::kExtractingNArchives, "Pakker ut {n} arkiv"},
    {L::NorwegianBokmal, msg::kExtractedNArchivesSizeIn, "Pakket ut {n} arkiv ({size}) på {secs}."},
    {L::NorwegianBokmal, msg::kOkOfNArchivesWere, "{ok} av {n} arkiv ble pakket ut."},
    {L::NorwegianBokmal, msg::kNItemsLeftOut, "{n} objekt utelatt"},

    {L::German, msg::kItems, "Objekt"},
    {L::German, msg::kEntriesRead, "Eintrag gelesen"},
    {L::German, msg::kNoErrorsFoundNItems, "Keine Fehler gefunden: {n} Objekt in {secs} getestet."},
    {L::German, msg::kNFilesSize, "{n} Datei, {size}"},
    {L::German, msg::kExtractNItems, "{n} Objekt entpacken\u00A0…"},
    {L::German, msg::kExtractedNItemsSizeIn, "{n} Objekt ({size}) in {secs} entpackt."},
    {L::German, msg::kDeleteNItemsFromThe, "{n} Objekt aus dem Archiv löschen?"},
    {L::German, msg::kExtractingNArchives, "{n} Archiv wird entpackt"},
    {L::German, msg::kExtractedNArchivesSizeIn, "{n} Archiv ({size}) in {secs} entpackt."},
    {L::German, msg::kOkOfNArchivesWere, "{ok} von {n} Archiv wurde entpackt."},
    {L::German, msg::kNItemsLeftOut, "{n} Objekt ausgelassen"},

    {L::Spanish, msg::kItems, "elemento"},
    {L::Spanish, msg::kEntriesRead, "entrada leída"},
    {L::Spanish, msg::kNoErrorsFoundNItems, "No se han encontrado errores: {n} elemento probado en {secs}."},
    {L::Spanish, msg::kNFilesSize, "{n} archivo, {size}"},
    {L::Spanish, msg::kExtractNItems, "Extraer {n} elemento…"},
    {L::Spanish, msg::kExtractedNItemsSizeIn, "Se ha extraído {n} elemento ({size}) en {secs}."},
    {L::Spanish, msg::kDeleteNItemsFromThe, "¿Eliminar {n} elemento del archivo comprimido?"},
    {L::Spanish, msg::kExtractingNArchives, "Extrayendo {n} archivo comprimido"},
    {L::Spanish, msg::kExtractedNArchivesSizeIn, "Se ha extraído {n} archivo comprimido ({size}) en {secs}."},
    {L::Spanish, msg::kOkOfNArchivesWere, "Se han extraído {ok} de {n} archivo comprimido."},
    {L::Spanish, msg::kNItemsLeftOut, "{n} elemento omitido"},

    {L::French, msg::kItems, "élément"},
    {L::French, msg::kEntriesRead, "entrée lue"},
    {L::French, msg::kNoErrorsFoundNItems, "Aucune erreur trouvée\u00A0: {n} élément testé en {secs}."},
    {L::French, msg::kNFilesSize, "{n} fichier, {size}"},
    {L::French, msg::kExtractNItems, "Extraire {n} élément…"},
    {L::French, msg::kExtractedNItemsSizeIn, "{n} élément extrait ({size}) en {secs}."},
    {L::French, msg::kDeleteNItemsFromThe, "Supprimer {n} élément de l’archive\u00A0?"},
    {L::French, msg::kExtractingNArchives, "Extraction de {n} archive"},
    {L::French, msg::kExtractedNArchivesSizeIn, "{n} archive extraite ({size}) en {secs}."},
    {L::French, msg::kOkOfNArchivesWere, "{ok} archive sur {n} a été extraite."},
    {L::French, msg::kNItemsLeftOut, "{n} élément exclu"},

    {L::Italian, msg::kItems, "elemento"},
    {L::Italian, msg::kEntriesRead, "voce letta"},
    {L::Italian, msg::kNoErrorsFoundNItems, "Nessun errore trovato: {n} elemento verificato in {secs}."},
    {L::Italian, msg::kNFilesSize, "{n} file, {size}"},
    {L::Italian, msg::kExtractNItems, "Estrai {n} elemento…"},
    {L::Italian, msg::kExtractedNItemsSizeIn, "Estratto {n} elemento ({size}) in {secs}."},
    {L::Italian, msg::kDeleteNItemsFromThe, "Eliminare {n} elemento dall’archivio?"},
    {L::Italian, msg::kExtractingNArchives, "Estrazione di {n} archivio"},
    {L::Italian, msg::kExtractedNArchivesSizeIn, "Estratto {n} archivio ({size}) in {secs}."},
    {L::Italian, msg::kNItemsLeftOut, "{n} elemento escluso"},

    {L::PortugueseBrazil, msg::kItems, "item"},
    {L::PortugueseBrazil, msg::kEntriesRead, "entrada lida"},
    {L::PortugueseBrazil, msg::kNoErrorsFoundNItems, "Nenhum erro encontrado: {n} item testado em {secs}."},
    {L::PortugueseBrazil, msg::kNFilesSize, "{n} arquivo, {size}"},
    {L::PortugueseBrazil, msg::kExtractNItems, "Extrair {n} item…"},
    {L::PortugueseBrazil, msg::kExtractedNItemsSizeIn, "{n} item extraído ({size}) em {secs}."},
    {L::PortugueseBrazil, msg::kDeleteNItemsFromThe, "Apagar {n} item do arquivo compactado?"},
    {L::PortugueseBrazil, msg::kExtractingNArchives, "Extraindo {n} arquivo compactado"},
    {L::PortugueseBrazil, msg::kExtractedNArchivesSizeIn, "{n} arquivo compactado extraído ({size}) em {secs}."},
    {L::PortugueseBrazil, msg::kOkOfNArchivesWere, "{ok} de {n} arquivo compactado foi extraído."},
    {L::PortugueseBrazil, msg::kNItemsLeftOut, "{n} item omitido"},

    {L::Dutch, msg::kItems, "onderdeel"},
    {L::Dutch, msg::kEntriesRead, "item gelezen"},
    {L::Dutch, msg::kNoErrorsFoundNItems, "Geen fouten gevonden: {n} onderdeel getest in {secs}."},
    {L::Dutch, msg::kNFilesSize, "{n} bestand, {size}"},
    {L::Dutch, msg::kExtractNItems, "{n} onderdeel uitpakken…"},
    {L::Dutch, msg::kExtractedNItemsSizeIn, "{n} onderdeel ({size}) uitgepakt in {secs}."},
    {L::Dutch, msg::kDeleteNItemsFromThe, "{n} onderdeel uit het archief verwijderen?"},
    {L::Dutch, msg::kExtractingNArchives, "{n} archief uitpakken"},
    {L::Dutch, msg::kExtractedNArchivesSizeIn, "{n} archief ({size}) uitgepakt in {secs}."},
    {L::Dutch, msg::kOkOfNArchivesWere, "{ok} van {n} archief is uitgepakt."},
    {L::Dutch, msg::kNItemsLeftOut, "{n} onderdeel weggelaten"},

    {L::Swedish, msg::kEntriesRead, "post läst"},
    {L::Swedish, msg::kNFilesSize, "{n} fil, {size}"},
    {L::Swedish, msg::kNItemsLeftOut, "{n} objekt utelämnat"},

    {L::Danish, msg::kItems, "emne"},
    {L::Danish, msg::kEntriesRead, "post læst"},
    {L::Danish, msg::kNoErrorsFoundNItems, "Ingen fejl fundet: {n} emne testet på {secs}."},
    {L::Danish, msg::kNFilesSize, "{n} fil, {size}"},
    {L::Danish, msg::kExtractNItems, "Pak {n} emne ud…"},
    {L::Danish, msg::kExtractedNItemsSizeIn, "Pakkede {n} emne ud ({size}) på {secs}."},
    {L::Danish, msg::kDeleteNItemsFromThe, "Vil du slette {n} emne fra arkivet?"},
    {L::Danish, msg::kExtractingNArchives, "Pakker {n} arkiv ud"},
    {L::Danish, msg::kExtractedNArchivesSizeIn, "Pakkede {n} arkiv ud ({size}) på {secs}."},
    {L::Danish, msg::kOkOfNArchivesWere, "{ok} af {n} arkiv blev pakket ud."},
    {L::Danish, msg::kNItemsLeftOut, "{n} emne udeladt"},

    {L::Finnish, msg::kItems, "kohde"},
    {L::Finnish, msg::kEntriesRead, "merkintä luettu"},
    {L::Finnish, msg::kNoErrorsFoundNItems, "Virheitä ei löytynyt: {n} kohde testattu ajassa {secs}."},
    {L::Finnish, msg::kNFilesSize, "{n} tiedosto, {size}"},
    {L::Finnish, msg::kExtractNItems, "Pura {n} kohde…"},
    {L::Finnish, msg::kExtractedNItemsSizeIn, "Purettiin {n} kohde ({size}), aikaa kului {secs}."},
    {L::Finnish, msg::kDeleteNItemsFromThe, "Poistetaanko {n} kohde arkistosta?"},
    {L::Finnish, msg::kExtractingNArchives, "Puretaan {n} arkisto"},
    {L::Finnish, msg::kExtractedNArchivesSizeIn, "Purettiin {n} arkisto ({size}), aikaa kului {secs}."},
    {L::Finnish, msg::kNItemsLeftOut, "{n} kohde jätettiin pois"},
};
// clang-format on

}  // namespace

// Picks the category from whole numbers alone; fractions have other rules and cannot be passed. Of
// the four results counted() acts only on One, while Few, Many and Other all lead it to the
// catalogue's text, so giving Few or Many a wording of their own needs a change there as well as
// rows for them.
Plural plural_category(Language l, uint64_t n) {
    // The last digit and the last two digits, which the Slavic rules below look at: 112 gives 2
    // and 12, 21 gives 1 and 21.
    const uint64_t d10 = n % 10, d100 = n % 100;
    switch (l) {
    // No singular at all, so even a count of 1 is Other, and a row in kOne for one of these
    // languages would never be reached.
    case L::Japanese:
    case L::ChineseSimplified:
    case L::ChineseTraditional:
    case L::Korean: return Plural::Other;
    // Zero takes the singular here, unlike in the default case: French 0 gives "{n} fichier,
    // {size}", filled as "0 fichier", where English 0 keeps the plural.
    case L::French:
    case L::PortugueseBrazil: return n <= 1 ? Plural::One : Plural::Other;
    case L::Russian:
        // 1, 21 and 101 are One, but 11 and 111 are not, because their last two digits are 11. One
        // therefore does not mean that n is 1: a Russian row in kOne would also be shown for 21
        // and has to keep {n} instead of a written-out "one".
        if (d10 == 1 && d100 != 11) return Plural::One;
        // 2 to 4, 22 to 24 and 102 to 104 are Few. The test on the last two digits takes out 12 to
        // 14: 112 has the last digit 2 but ends in 12, so it goes on to Many.
        if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return Plural::Few;
        // What is left: 0, last digits 5 to 9, and the teens, as in 5, 11, 14, 20 and 111.
        return Plural::Many;
    case L::Polish:
        // Compares n itself, not its last digit, which is where Polish parts from Russian: 21 is
        // One in Russian but Many in Polish. The line for Few below is the same in both.
        if (n == 1) return Plural::One;
        if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return Plural::Few;
        return Plural::Many;
    // The Germanic languages here, Spanish, Italian and Finnish: only exactly 1 is singular, and 0
    // is Other. A language added to the enum without a case of its own lands here too, so check
    // its plural rule first.
    default: return n == 1 ? Plural::One : Plural::Other;
    }
}

// The result is still a template; the caller fills {n} and the other markers afterwards, and
// should fill the same n it passed here. Where a text holds two counts, n is the one the noun
// follows: "{ok} of {n} archive was extracted." belongs to a total of 1, whether ok is 0 or 1.
std::string_view counted(Language l, MessageId id, uint64_t n) {
    // Being in the category One is not enough, a row must exist as well. English with n = 1 and
    // kItems finds "item"; Russian with n = 21 is One but has no row, so the loop runs out and the
    // catalogue's text is used.
    if (plural_category(l, n) == Plural::One)
        for (const OneForm& f : kOne)
            if (f.language == l && f.id == id) return f.text;
    // text() has its own fallback to English. A message with neither a singular row nor an entry
    // in the language's table therefore appears in the English catalogue form, even for a count of
    // 1, and not in the English singular from kOne.
    return text(l, id);
}

// Uses the language fixed for the process, so the first call may be the one that reads the setting
// and the preferences.
std::string_view counted(MessageId id, uint64_t n) { return counted(current_language(), id, n); }

}  // namespace ombix::app::l10n
