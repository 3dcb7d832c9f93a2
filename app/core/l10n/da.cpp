// Danish: every message of the catalogue, in catalogue order, with the English
// placeholders. Typography: quotation marks »…«.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Supplies the Danish wording of the user interface as one constant table, in which a message is
// identified only by its position, from 0 to 216. The Danish text at a position has to say the
// same as the entry at that position in kEnglish, kGerman and kSpanish: entry 7 is Fil here, File,
// Datei and Archivo there. Nothing in the table looks up or completes a text, so an entry with a
// name in braces is a template that must be filled in before it is shown. A new message needs the
// same position in all four tables.
extern const Messages kDanish = {{
    "Om Ombix",  // 0
    "Indstillinger…",  // 1
    "Tjenester",  // 2
    "Skjul Ombix",  // 3
    "Skjul andre",  // 4
    "Vis alle",  // 5
    "Afslut Ombix",  // 6
    "Fil",  // 7
    "Åbn…",  // 8
    "Luk",  // 9
    "Pak ud…",  // 10
    "Pak ud her",  // 11
    "Nyt arkiv…",  // 12
    "Test",  // 13
    "Info",  // 14
    "Rediger",  // 15
    "Fortryd",  // 16
    "Gentag",  // 17
    "Klip",  // 18
    "Kopier",  // 19
    "Indsæt",  // 20
    "Vælg alt",  // 21
    "Vis",  // 22
    "Vis værktøjslinje",  // 23
    "Tilpas værktøjslinje…",  // 24
    "Vis på fuld skærm",  // 25
    "Vindue",  // 26
    "Minimer",  // 27
    "Zoom",  // 28
    "Anbring alle forrest",  // 29
    "Hjælp",  // 30
    "Slip et arkiv her",  // 31
    "Åbn…",  // 32
    "Vælg et arkiv, der skal åbnes",  // 33
    "Ombix",  // 34
    "Åbn",  // 35
    "Pak ud",  // 36
    "Nyt arkiv",  // 37
    "Navn",  // 38
    "Størrelse",  // 39
    "Pakket",  // 40
    "Type",  // 41
    "Ændret",  // 42
    "Søg i arkivet",  // 43
    "Ombix kan ikke åbne denne fil.",  // 44
    "Forkert adgangskode. Prøv igen.",  // 45
    "Dette arkiv er beskyttet med en adgangskode.",  // 46
    "Indtast adgangskoden for at se indholdet.",  // 47
    "OK",  // 48
    "Annuller",  // 49
    "Søgeresultater",  // 50
    "emner",  // 51
    "valgt",  // 52
    "poster læst",  // 53
    "Dokument",  // 54
    "Overordnet mappe",  // 55
    "Tilbage",  // 56
    "Frem",  // 57
    "Åbn",  // 58
    "Hurtig visning",  // 59
    "Tester",  // 60
    "Ingen fejl fundet: {n} emner testet på {secs}.",  // 61
    "Arkivet er beskadiget.",  // 62
    "Info",  // 63
    "Fil",  // 64
    "Placering",  // 65
    "Format",  // 66
    "Filer",  // 67
    "Mapper",  // 68
    "Størrelse",  // 69
    "Pakket",  // 70
    "Forhold",  // 71
    "Krypteret",  // 72
    "Arkivfil",  // 73
    "Arkivfiler",  // 74
    "{size} i {n} dele",  // 75
    "Ændret",  // 76
    "Valg",  // 77
    "Ja",  // 78
    "Nej",  // 79
    "Hurtig",  // 80
    "Normal",  // 81
    "Bedst",  // 82
    "Vælg",  // 83
    "Skift…",  // 84
    "Udelad Finder-filer (.DS_Store)",  // 85
    "Tæller filer…",  // 86
    "{n} filer, {size}",  // 87
    "Navn:",  // 88
    "Placering:",  // 89
    "Format:",  // 90
    "Komprimering:",  // 91
    "Adgangskode:",  // 92
    "Gentag:",  // 93
    "Nyt arkiv",  // 94
    "Opret",  // 95
    "Adgangskoderne er ikke ens.",  // 96
    "En adgangskode kræver ZIP-formatet.",  // 97
    "Indtast et navn uden »/«.",  // 98
    "Opdel:",  // 99
    "Opdel ikke",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Anden størrelse…",  // 104
    "f.eks. 250 MB",  // 105
    "Indtast en størrelse på delene, f.eks. 250 MB eller 1,5 GB.",  // 106
    "Opdeles i {n} dele.",  // 107
    "Opretter {name}",  // 108
    "Færdig: {in} → {out} ({ratio}\u00A0%) på {secs}.",  // 109
    "Nogle filer kunne ikke læses og blev udeladt:",  // 110
    "Annulleret. Intet blev skrevet.",  // 111
    "Arkivet kunne ikke oprettes",  // 112
    "Pak {n} emner ud…",  // 113
    "Pakker ud",  // 114
    "af",  // 115
    "Annuller",  // 116
    "Pak ud",  // 117
    "I en mappe med arkivets navn",  // 118
    "Erstat",  // 119
    "Spring over",  // 120
    "Behold begge",  // 121
    "Anvend på alle",  // 122
    "»{name}« findes allerede.",  // 123
    "Vil du erstatte, springe over eller beholde begge?",  // 124
    "Pakkede {n} emner ud ({size}) på {secs}.",  // 125
    "Nogle emner blev ikke pakket ud:",  // 126
    "Udpakningen mislykkedes.",  // 127
    "Udpakningen blev annulleret.",  // 128
    "Pakker {name} ud",  // 129
    "Ændringslog…",  // 130
    "Ændringslog",  // 131
    "Copyright © 2026 Ombix-udviklerne.",  // 132
    "{name} mangler i denne kopi af Ombix.",  // 133
    "Om Ombix",  // 134
    "Støt Ombix med en donation…",  // 135
    "Version {v} (build {b})",  // 136
    "Et hurtigt og let arkivprogram til Linux.",  // 137
    "RAR-arkiver læses med Ombix’ egne dekodere.",  // 138
    "Licenser fra tredjepart…",  // 139
    "Licenser fra tredjepart",  // 140
    "Der kræves en adgangskode.",  // 141
    "Adgangskoden er forkert.",  // 142
    "Ombix kan ikke læse denne fil eller den metode, den blev komprimeret med.",  // 143
    "Arkivet er beskadiget eller ufuldstændigt.",  // 144
    "Annulleret.",  // 145
    "En del af arkivet mangler: {name}",  // 146
    "Et emne ville være blevet skrevet uden for destinationsmappen og blev derfor stoppet: {name}",  // 147
    "Filen blev ikke fundet.",  // 148
    "Ombix har ikke tilladelse til at bruge denne fil.",  // 149
    "Disken er fuld.",  // 150
    "Filen kunne ikke læses eller skrives.",  // 151
    "Filtrer",  // 152
    "Indstillinger",  // 153
    "Pak ud her:",  // 154
    "Ny mappe ved flere emner",  // 155
    "Altid i en ny mappe",  // 156
    "Aldrig i en ny mappe",  // 157
    "»Pak ud…« starter i:",  // 158
    "Den senest brugte mappe",  // 159
    "Arkivets mappe",  // 160
    "En fast mappe…",  // 161
    "Vælg",  // 162
    "Efter udpakning:",  // 163
    "Vis i filhåndtering",  // 164
    "Luk arkivvinduet",  // 165
    "Efter oprettelse:",  // 166
    "Nye arkiver:",  // 167
    "Gamle ZIP-filnavne:",  // 168
    "Automatisk",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Vesteuropa)",  // 171
    "CP865 (DOS, nordisk)",  // 172
    "Filliste:",  // 173
    "Vis skjulte filer og __MACOSX",  // 174
    "Gendan Mac-filattributter fra __MACOSX- og ._-filer",  // 175
    "Tilføj filer…",  // 176
    "Omdøb…",  // 177
    "Slet",  // 178
    "Tilføj",  // 179
    "Tilføj",  // 180
    "»{name}« findes allerede i denne mappe i arkivet. Vil du erstatte det?",  // 181
    "{n} emner findes allerede i denne mappe i arkivet. Vil du erstatte dem?",  // 182
    "Filer med samme navn erstattes. Mapper flettes sammen med dem, der allerede findes.",  // 183
    "Vil du slette »{name}« fra arkivet?",  // 184
    "Vil du slette {n} emner fra arkivet?",  // 185
    "Det kan ikke fortrydes.",  // 186
    "Omdøb »{name}«",  // 187
    "Omdøb",  // 188
    "»{name}« findes allerede i denne mappe.",  // 189
    "Føjer til arkivet",  // 190
    "Sletter fra arkivet",  // 191
    "Omdøber",  // 192
    "Arkivet kunne ikke ændres.",  // 193
    "Annulleret. Arkivet er uændret.",  // 194
    "Pak arkiver ud…",  // 195
    "Vælg de arkiver, der skal pakkes ud. Hvert arkiv pakkes ud ved siden af sig selv.",  // 196
    "Pakker {n} arkiver ud",  // 197
    "Arkiv {i} af {n}: {name}",  // 198
    "Pakkede {n} arkiver ud ({size}) på {secs}.",  // 199
    "{ok} af {n} arkiver blev pakket ud.",  // 200
    "Udpakningen blev annulleret. {ok} af {n} arkiver blev pakket ud.",  // 201
    "Pakket ud:",  // 202
    "Ikke pakket ud:",  // 203
    "{n} emner udeladt",  // 204
    "Ingen adgangskode angivet.",  // 205
    "Ikke startet.",  // 206
    "»{name}« er beskyttet med en adgangskode.",  // 207
    "Forkert adgangskode til »{name}«. Prøv igen.",  // 208
    "Indtast adgangskoden, eller spring dette arkiv over. De andre arkiver pakkes ud under alle omstændigheder.",  // 209
    "Sprog:",  // 210
    "Samme som systemet",  // 211
    "Ombix viser det nye sprog efter en genstart.",  // 212
    "Åbne arkivvinduer lukkes, når Ombix genstarter.",  // 213
    "Genstart nu",  // 214
    "Senere",  // 215
    "Testen blev annulleret.",  // 216
}};

}  // namespace ombix::app::l10n
