// Swedish: every message of the catalogue, in catalogue order, with the
// English placeholders. Typography: quotation marks ”…”.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

extern const Messages kSwedish = {{
    "Om Ombix",  // 0
    "Inställningar…",  // 1
    "Tjänster",  // 2
    "Göm Ombix",  // 3
    "Göm övriga",  // 4
    "Visa alla",  // 5
    "Avsluta Ombix",  // 6
    "Fil",  // 7
    "Öppna…",  // 8
    "Stäng",  // 9
    "Packa upp…",  // 10
    "Packa upp här",  // 11
    "Nytt arkiv…",  // 12
    "Testa",  // 13
    "Information",  // 14
    "Redigera",  // 15
    "Ångra",  // 16
    "Gör om",  // 17
    "Klipp ut",  // 18
    "Kopiera",  // 19
    "Klistra in",  // 20
    "Markera allt",  // 21
    "Visa",  // 22
    "Visa verktygsfältet",  // 23
    "Anpassa verktygsfältet…",  // 24
    "Visa i helskärm",  // 25
    "Fönster",  // 26
    "Minimera",  // 27
    "Zooma",  // 28
    "Lägg alla överst",  // 29
    "Hjälp",  // 30
    "Släpp ett arkiv här",  // 31
    "Öppna…",  // 32
    "Välj ett arkiv att öppna",  // 33
    "Ombix",  // 34
    "Öppna",  // 35
    "Packa upp",  // 36
    "Nytt arkiv",  // 37
    "Namn",  // 38
    "Storlek",  // 39
    "Packad",  // 40
    "Typ",  // 41
    "Ändrad",  // 42
    "Sök i arkivet",  // 43
    "Ombix kan inte öppna filen.",  // 44
    "Fel lösenord. Försök igen.",  // 45
    "Arkivet är skyddat med lösenord.",  // 46
    "Ange lösenordet för att se innehållet.",  // 47
    "OK",  // 48
    "Avbryt",  // 49
    "Sökresultat",  // 50
    "objekt",  // 51
    "markerade",  // 52
    "poster lästa",  // 53
    "Dokument",  // 54
    "Överordnad mapp",  // 55
    "Bakåt",  // 56
    "Framåt",  // 57
    "Öppna",  // 58
    "Snabbtitt",  // 59
    "Testar",  // 60
    "Inga fel hittades: {n} objekt testades på {secs}.",  // 61
    "Arkivet är skadat.",  // 62
    "Information",  // 63
    "Fil",  // 64
    "Plats",  // 65
    "Format",  // 66
    "Filer",  // 67
    "Mappar",  // 68
    "Storlek",  // 69
    "Packad",  // 70
    "Kvot",  // 71
    "Krypterad",  // 72
    "Arkivfil",  // 73
    "Arkivfiler",  // 74
    "{size} i {n} delar",  // 75
    "Ändrad",  // 76
    "Markering",  // 77
    "Ja",  // 78
    "Nej",  // 79
    "Snabb",  // 80
    "Normal",  // 81
    "Bäst",  // 82
    "Välj",  // 83
    "Ändra…",  // 84
    "Utelämna Finder-filer (.DS_Store)",  // 85
    "Räknar filer…",  // 86
    "{n} filer, {size}",  // 87
    "Namn:",  // 88
    "Plats:",  // 89
    "Format:",  // 90
    "Komprimering:",  // 91
    "Lösenord:",  // 92
    "Upprepa:",  // 93
    "Nytt arkiv",  // 94
    "Skapa",  // 95
    "Lösenorden är inte lika.",  // 96
    "Lösenord kräver ZIP-formatet.",  // 97
    "Ange ett namn utan ”/”.",  // 98
    "Dela upp:",  // 99
    "Dela inte upp",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Annan storlek…",  // 104
    "t.ex. 250 MB",  // 105
    "Ange en volymstorlek, till exempel 250 MB eller 1,5 GB.",  // 106
    "Delas upp i {n} volymer.",  // 107
    "Skapar {name}",  // 108
    "Klart: {in} → {out} ({ratio}\u00A0%) på {secs}.",  // 109
    "Vissa filer kunde inte läsas och utelämnades:",  // 110
    "Avbrutet. Inget skrevs.",  // 111
    "Det gick inte att skapa arkivet",  // 112
    "Packa upp {n} objekt…",  // 113
    "Packar upp",  // 114
    "av",  // 115
    "Avbryt",  // 116
    "Packa upp",  // 117
    "I en mapp med arkivets namn",  // 118
    "Ersätt",  // 119
    "Hoppa över",  // 120
    "Behåll båda",  // 121
    "Gäller alla",  // 122
    "”{name}” finns redan.",  // 123
    "Ersätta, hoppa över eller behålla båda?",  // 124
    "Packade upp {n} objekt ({size}) på {secs}.",  // 125
    "Vissa objekt packades inte upp:",  // 126
    "Uppackningen misslyckades.",  // 127
    "Uppackningen avbröts.",  // 128
    "Packar upp {name}",  // 129
    "Ändringslogg…",  // 130
    "Ändringslogg",  // 131
    "Copyright © 2026 Ombix-utvecklarna.",  // 132
    "{name} saknas i det här exemplaret av Ombix.",  // 133
    "Om Ombix",  // 134
    "Stöd Ombix med en donation…",  // 135
    "Version {v} (bygge {b})",  // 136
    "En snabb och lätt arkivhanterare för Linux.",  // 137
    "RAR-arkiv läses med Ombix egna avkodare.",  // 138
    "Licenser från tredje part…",  // 139
    "Licenser från tredje part",  // 140
    "Ett lösenord krävs.",  // 141
    "Lösenordet är fel.",  // 142
    "Ombix kan inte läsa filen eller metoden den komprimerades med.",  // 143
    "Arkivet är skadat eller ofullständigt.",  // 144
    "Avbrutet.",  // 145
    "En del av arkivet saknas: {name}",  // 146
    "Ett objekt skulle ha skrivits utanför målmappen och stoppades därför: {name}",  // 147
    "Filen hittades inte.",  // 148
    "Ombix har inte behörighet att använda filen.",  // 149
    "Disken är full.",  // 150
    "Filen kunde inte läsas eller skrivas.",  // 151
    "Filtrera",  // 152
    "Inställningar",  // 153
    "Packa upp här:",  // 154
    "Ny mapp för flera objekt",  // 155
    "Alltid i en ny mapp",  // 156
    "Aldrig i en ny mapp",  // 157
    "”Packa upp…” börjar i:",  // 158
    "Den senast använda mappen",  // 159
    "Arkivets mapp",  // 160
    "En fast mapp…",  // 161
    "Välj",  // 162
    "Efter uppackning:",  // 163
    "Visa i filhanteraren",  // 164
    "Stäng arkivfönstret",  // 165
    "Efter skapande:",  // 166
    "Nya arkiv:",  // 167
    "Gamla ZIP-filnamn:",  // 168
    "Automatiskt",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Västeuropa)",  // 171
    "CP865 (DOS, nordisk)",  // 172
    "Fillista:",  // 173
    "Visa dolda filer och __MACOSX",  // 174
    "Återställ Mac-filattribut från __MACOSX- och ._-filer",  // 175
    "Lägg till filer…",  // 176
    "Byt namn…",  // 177
    "Radera",  // 178
    "Lägg till",  // 179
    "Lägg till",  // 180
    "”{name}” finns redan i den här mappen i arkivet. Vill du ersätta det?",  // 181
    "{n} objekt finns redan i den här mappen i arkivet. Vill du ersätta dem?",  // 182
    "Filer med samma namn ersätts. Mappar slås ihop med de befintliga.",  // 183
    "Vill du radera ”{name}” från arkivet?",  // 184
    "Vill du radera {n} objekt från arkivet?",  // 185
    "Det går inte att ångra.",  // 186
    "Byt namn på ”{name}”",  // 187
    "Byt namn",  // 188
    "”{name}” finns redan i den här mappen.",  // 189
    "Lägger till i arkivet",  // 190
    "Raderar från arkivet",  // 191
    "Byter namn",  // 192
    "Arkivet kunde inte ändras.",  // 193
    "Avbrutet. Arkivet är oförändrat.",  // 194
    "Packa upp arkiv…",  // 195
    "Välj arkiven som ska packas upp. Vart och ett packas upp bredvid sig självt.",  // 196
    "Packar upp {n} arkiv",  // 197
    "Arkiv {i} av {n}: {name}",  // 198
    "Packade upp {n} arkiv ({size}) på {secs}.",  // 199
    "{ok} av {n} arkiv packades upp.",  // 200
    "Uppackningen avbröts. {ok} av {n} arkiv packades upp.",  // 201
    "Uppackade:",  // 202
    "Inte uppackade:",  // 203
    "{n} objekt utelämnade",  // 204
    "Inget lösenord angavs.",  // 205
    "Inte startad.",  // 206
    "”{name}” är skyddat med lösenord.",  // 207
    "Fel lösenord för ”{name}”. Försök igen.",  // 208
    "Ange lösenordet eller hoppa över det här arkivet. De andra arkiven packas upp i vilket fall som helst.",  // 209
    "Språk:",  // 210
    "Samma som systemet",  // 211
    "Ombix visar det nya språket efter en omstart.",  // 212
    "Öppna arkivfönster stängs när Ombix startas om.",  // 213
    "Starta om nu",  // 214
    "Senare",  // 215
    "Testet avbröts.",  // 216
}};

}  // namespace ombix::app::l10n
