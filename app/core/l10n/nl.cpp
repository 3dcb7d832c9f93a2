// Dutch: every message of the catalogue, in catalogue order, with the English
// placeholders. Typography: quotation marks ‘…’.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Supplies the Dutch texts, matched to their uses by position rather than by a key. The comma
// after each literal matters: C++ joins neighbouring literals, so losing the one after "Over
// Ombix" would compile as "Over OmbixInstellingen…" at 0 and pull later texts down by one. Names
// in braces are part of the text and must keep their exact spelling, but may stand where Dutch
// grammar wants them: entry 129 opens with {name}, while the Norwegian one ends with it. Entries
// 51 to 53 and 115 are lower-case fragments with no placeholder or closing punctuation, so keep
// them in that shape.
extern const Messages kDutch = {{
    "Over Ombix",  // 0
    "Instellingen…",  // 1
    "Diensten",  // 2
    "Ombix verbergen",  // 3
    "Andere verbergen",  // 4
    "Alles tonen",  // 5
    "Ombix afsluiten",  // 6
    "Bestand",  // 7
    "Openen…",  // 8
    "Sluiten",  // 9
    "Uitpakken…",  // 10
    "Hier uitpakken",  // 11
    "Nieuw archief…",  // 12
    "Testen",  // 13
    "Informatie",  // 14
    "Bewerken",  // 15
    "Ongedaan maken",  // 16
    "Opnieuw",  // 17
    "Knippen",  // 18
    "Kopiëren",  // 19
    "Plakken",  // 20
    "Alles selecteren",  // 21
    "Weergave",  // 22
    "Werkbalk tonen",  // 23
    "Werkbalk aanpassen…",  // 24
    "Schermvullende weergave",  // 25
    "Venster",  // 26
    "Minimaliseren",  // 27
    "Zoomen",  // 28
    "Alles naar voren brengen",  // 29
    "Help",  // 30
    "Sleep een archief hierheen",  // 31
    "Openen…",  // 32
    "Kies een archief om te openen",  // 33
    "Ombix",  // 34
    "Openen",  // 35
    "Uitpakken",  // 36
    "Nieuw archief",  // 37
    "Naam",  // 38
    "Grootte",  // 39
    "Gecomprimeerd",  // 40
    "Soort",  // 41
    "Gewijzigd",  // 42
    "Zoeken in archief",  // 43
    "Ombix kan dit bestand niet openen.",  // 44
    "Onjuist wachtwoord. Probeer het opnieuw.",  // 45
    "Dit archief is beveiligd met een wachtwoord.",  // 46
    "Voer het wachtwoord in om de inhoud te zien.",  // 47
    "OK",  // 48
    "Annuleren",  // 49
    "Zoekresultaten",  // 50
    "onderdelen",  // 51
    "geselecteerd",  // 52
    "items gelezen",  // 53
    "Document",  // 54
    "Bovenliggende map",  // 55
    "Vorige",  // 56
    "Volgende",  // 57
    "Openen",  // 58
    "Snelle weergave",  // 59
    "Bezig met testen",  // 60
    "Geen fouten gevonden: {n} onderdelen getest in {secs}.",  // 61
    "Het archief is beschadigd.",  // 62
    "Informatie",  // 63
    "Bestand",  // 64
    "Locatie",  // 65
    "Formaat",  // 66
    "Bestanden",  // 67
    "Mappen",  // 68
    "Grootte",  // 69
    "Gecomprimeerd",  // 70
    "Verhouding",  // 71
    "Versleuteld",  // 72
    "Archiefbestand",  // 73
    "Archiefbestanden",  // 74
    "{size} in {n} delen",  // 75
    "Gewijzigd",  // 76
    "Selectie",  // 77
    "Ja",  // 78
    "Nee",  // 79
    "Snel",  // 80
    "Normaal",  // 81
    "Beste",  // 82
    "Kiezen",  // 83
    "Wijzigen…",  // 84
    "Finder-bestanden weglaten (.DS_Store)",  // 85
    "Bestanden tellen…",  // 86
    "{n} bestanden, {size}",  // 87
    "Naam:",  // 88
    "Locatie:",  // 89
    "Formaat:",  // 90
    "Compressie:",  // 91
    "Wachtwoord:",  // 92
    "Herhaal:",  // 93
    "Nieuw archief",  // 94
    "Aanmaken",  // 95
    "De wachtwoorden zijn niet gelijk.",  // 96
    "Een wachtwoord vereist het ZIP-formaat.",  // 97
    "Voer een naam in zonder ‘/’.",  // 98
    "Splitsen:",  // 99
    "Niet splitsen",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Andere grootte…",  // 104
    "bijv. 250 MB",  // 105
    "Voer een volumegrootte in, zoals 250 MB of 1,5 GB.",  // 106
    "Gesplitst in {n} volumes.",  // 107
    "{name} aanmaken",  // 108
    "Klaar: {in} → {out} ({ratio}\u00A0%) in {secs}.",  // 109
    "Sommige bestanden konden niet worden gelezen en zijn weggelaten:",  // 110
    "Geannuleerd. Er is niets geschreven.",  // 111
    "Kan het archief niet aanmaken",  // 112
    "{n} onderdelen uitpakken…",  // 113
    "Bezig met uitpakken",  // 114
    "van",  // 115
    "Annuleren",  // 116
    "Uitpakken",  // 117
    "In een map met de naam van het archief",  // 118
    "Vervangen",  // 119
    "Overslaan",  // 120
    "Beide behouden",  // 121
    "Op alles toepassen",  // 122
    "‘{name}’ bestaat al.",  // 123
    "Vervangen, overslaan of beide behouden?",  // 124
    "{n} onderdelen ({size}) uitgepakt in {secs}.",  // 125
    "Sommige onderdelen zijn niet uitgepakt:",  // 126
    "Uitpakken mislukt.",  // 127
    "Uitpakken geannuleerd.",  // 128
    "{name} uitpakken",  // 129
    "Wijzigingslog…",  // 130
    "Wijzigingslog",  // 131
    "Copyright © 2026 de ontwikkelaars van Ombix.",  // 132
    "{name} ontbreekt in dit exemplaar van Ombix.",  // 133
    "Over Ombix",  // 134
    "Steun Ombix met een donatie…",  // 135
    "Versie {v} (build {b})",  // 136
    "Een snelle, lichte archiefbeheerder voor Linux.",  // 137
    "RAR-archieven worden gelezen met de eigen decoders van Ombix.",  // 138
    "Licenties van derden…",  // 139
    "Licenties van derden",  // 140
    "Er is een wachtwoord vereist.",  // 141
    "Het wachtwoord is onjuist.",  // 142
    "Ombix kan dit bestand of de methode waarmee het is gecomprimeerd niet lezen.",  // 143
    "Het archief is beschadigd of onvolledig.",  // 144
    "Geannuleerd.",  // 145
    "Er ontbreekt een deel van het archief: {name}",  // 146
    "Een onderdeel zou buiten de doelmap zijn geschreven en is daarom tegengehouden: {name}",  // 147
    "Het bestand is niet gevonden.",  // 148
    "Ombix heeft geen toestemming om dit bestand te gebruiken.",  // 149
    "De schijf is vol.",  // 150
    "Het bestand kon niet worden gelezen of geschreven.",  // 151
    "Filteren",  // 152
    "Instellingen",  // 153
    "Hier uitpakken:",  // 154
    "Nieuwe map bij meerdere onderdelen",  // 155
    "Altijd in een nieuwe map",  // 156
    "Nooit in een nieuwe map",  // 157
    "‘Uitpakken…’ begint in:",  // 158
    "De laatst gebruikte map",  // 159
    "De map van het archief",  // 160
    "Een vaste map…",  // 161
    "Kiezen",  // 162
    "Na uitpakken:",  // 163
    "Tonen in bestandsbeheer",  // 164
    "Het archiefvenster sluiten",  // 165
    "Na aanmaken:",  // 166
    "Nieuwe archieven:",  // 167
    "Oude ZIP-bestandsnamen:",  // 168
    "Automatisch",  // 169
    "CP437 (DOS, VS)",  // 170
    "CP850 (DOS, West-Europa)",  // 171
    "CP865 (DOS, Noords)",  // 172
    "Bestandslijst:",  // 173
    "Verborgen bestanden en __MACOSX tonen",  // 174
    "Mac-bestandskenmerken herstellen uit __MACOSX en ._-bestanden",  // 175
    "Bestanden toevoegen…",  // 176
    "Naam wijzigen…",  // 177
    "Verwijderen",  // 178
    "Toevoegen",  // 179
    "Toevoegen",  // 180
    "‘{name}’ staat al in deze map van het archief. Vervangen?",  // 181
    "{n} onderdelen staan al in deze map van het archief. Vervangen?",  // 182
    "Bestanden met dezelfde naam worden vervangen. Mappen worden samengevoegd met de bestaande.",  // 183
    "‘{name}’ uit het archief verwijderen?",  // 184
    "{n} onderdelen uit het archief verwijderen?",  // 185
    "Dit kan niet ongedaan worden gemaakt.",  // 186
    "Naam van ‘{name}’ wijzigen",  // 187
    "Naam wijzigen",  // 188
    "‘{name}’ staat al in deze map.",  // 189
    "Bezig met toevoegen aan het archief",  // 190
    "Bezig met verwijderen uit het archief",  // 191
    "Bezig met naam wijzigen",  // 192
    "Het archief kon niet worden gewijzigd.",  // 193
    "Geannuleerd. Het archief is niet gewijzigd.",  // 194
    "Archieven uitpakken…",  // 195
    "Kies de archieven die je wilt uitpakken. Elk archief wordt naast zichzelf uitgepakt.",  // 196
    "{n} archieven uitpakken",  // 197
    "Archief {i} van {n}: {name}",  // 198
    "{n} archieven ({size}) uitgepakt in {secs}.",  // 199
    "{ok} van {n} archieven zijn uitgepakt.",  // 200
    "Uitpakken geannuleerd. {ok} van {n} archieven zijn uitgepakt.",  // 201
    "Uitgepakt:",  // 202
    "Niet uitgepakt:",  // 203
    "{n} onderdelen weggelaten",  // 204
    "Geen wachtwoord opgegeven.",  // 205
    "Niet gestart.",  // 206
    "‘{name}’ is beveiligd met een wachtwoord.",  // 207
    "Onjuist wachtwoord voor ‘{name}’. Probeer het opnieuw.",  // 208
    "Voer het wachtwoord in of sla dit archief over. De andere archieven worden hoe dan ook uitgepakt.",  // 209
    "Taal:",  // 210
    "Zelfde als systeem",  // 211
    "Ombix toont de nieuwe taal na een herstart.",  // 212
    "Open archiefvensters worden gesloten wanneer Ombix opnieuw start.",  // 213
    "Nu herstarten",  // 214
    "Later",  // 215
    "Test geannuleerd.",  // 216
}};

}  // namespace ombix::app::l10n
