// Norwegian Bokmål: every message of the catalogue, in catalogue order, with
// the English placeholders. Typography: quotation marks «…», decimal comma.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Defines the Norwegian message table as constant data, with no code that runs here. A message is
// identified by its position alone: entries run from 0 to 216, and the trailing numbers are plain
// comments that the compiler does not check, so an entry inserted, dropped or moved shifts the
// meaning of those after it. Equal texts such as "Åpne" at 35 and 58 hold separate positions and
// cannot be merged. Without extern, a namespace-scope const could have internal linkage and be
// invisible to other source files. The outer braces initialise Messages, the inner ones the list
// it holds.
extern const Messages kNorwegianBokmal = {{
    "Om Ombix",  // 0
    "Innstillinger…",  // 1
    "Tjenester",  // 2
    "Skjul Ombix",  // 3
    "Skjul andre",  // 4
    "Vis alle",  // 5
    "Avslutt Ombix",  // 6
    "Fil",  // 7
    "Åpne…",  // 8
    "Lukk",  // 9
    "Pakk ut…",  // 10
    "Pakk ut her",  // 11
    "Nytt arkiv…",  // 12
    "Test",  // 13
    "Info",  // 14
    "Rediger",  // 15
    "Angre",  // 16
    "Gjør om",  // 17
    "Klipp ut",  // 18
    "Kopier",  // 19
    "Lim inn",  // 20
    "Merk alt",  // 21
    "Vis",  // 22
    "Vis verktøylinjen",  // 23
    "Tilpass verktøylinjen…",  // 24
    "Bruk fullskjerm",  // 25
    "Vindu",  // 26
    "Minimer",  // 27
    "Zoom",  // 28
    "Legg alle fremst",  // 29
    "Hjelp",  // 30
    "Slipp et arkiv her",  // 31
    "Åpne…",  // 32
    "Velg et arkiv som skal åpnes",  // 33
    "Ombix",  // 34
    "Åpne",  // 35
    "Pakk ut",  // 36
    "Nytt arkiv",  // 37
    "Navn",  // 38
    "Størrelse",  // 39
    "Pakket",  // 40
    "Type",  // 41
    "Endret",  // 42
    "Søk i arkivet",  // 43
    "Ombix kan ikke åpne denne filen.",  // 44
    "Feil passord. Prøv igjen.",  // 45
    "Dette arkivet er beskyttet med passord.",  // 46
    "Skriv inn passordet for å se innholdet.",  // 47
    "OK",  // 48
    "Avbryt",  // 49
    "Søkeresultater",  // 50
    "objekter",  // 51
    "valgt",  // 52
    "oppføringer lest",  // 53
    "Dokument",  // 54
    "Overordnet mappe",  // 55
    "Tilbake",  // 56
    "Fremover",  // 57
    "Åpne",  // 58
    "Hurtigvisning",  // 59
    "Tester",  // 60
    "Ingen feil funnet: {n} objekter testet på {secs}.",  // 61
    "Arkivet er skadet.",  // 62
    "Info",  // 63
    "Fil",  // 64
    "Plassering",  // 65
    "Format",  // 66
    "Filer",  // 67
    "Mapper",  // 68
    "Størrelse",  // 69
    "Pakket",  // 70
    "Forhold",  // 71
    "Kryptert",  // 72
    "Arkivfil",  // 73
    "Arkivfiler",  // 74
    "{size} i {n} deler",  // 75
    "Endret",  // 76
    "Utvalg",  // 77
    "Ja",  // 78
    "Nei",  // 79
    "Rask",  // 80
    "Normal",  // 81
    "Best",  // 82
    "Velg",  // 83
    "Endre…",  // 84
    "Utelat Finder-filer (.DS_Store)",  // 85
    "Teller filer…",  // 86
    "{n} filer, {size}",  // 87
    "Navn:",  // 88
    "Plassering:",  // 89
    "Format:",  // 90
    "Komprimering:",  // 91
    "Passord:",  // 92
    "Gjenta:",  // 93
    "Nytt arkiv",  // 94
    "Opprett",  // 95
    "Passordene er ikke like.",  // 96
    "Passord krever ZIP-formatet.",  // 97
    "Skriv inn et navn uten «/».",  // 98
    "Del opp:",  // 99
    "Ikke del opp",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Annen størrelse…",  // 104
    "f.eks. 250 MB",  // 105
    "Skriv inn en delstørrelse, for eksempel 250 MB eller 1,5 GB.",  // 106
    "Deles opp i {n} deler.",  // 107
    "Oppretter {name}",  // 108
    "Ferdig: {in} → {out} ({ratio}\u00A0%) på {secs}.",  // 109
    "Noen filer kunne ikke leses og ble utelatt:",  // 110
    "Avbrutt. Ingenting ble skrevet.",  // 111
    "Kunne ikke opprette arkivet",  // 112
    "Pakk ut {n} objekter…",  // 113
    "Pakker ut",  // 114
    "av",  // 115
    "Avbryt",  // 116
    "Pakk ut",  // 117
    "I en mappe med arkivets navn",  // 118
    "Erstatt",  // 119
    "Hopp over",  // 120
    "Behold begge",  // 121
    "Bruk for alle",  // 122
    "«{name}» finnes allerede.",  // 123
    "Erstatte, hoppe over eller beholde begge?",  // 124
    "Pakket ut {n} objekter ({size}) på {secs}.",  // 125
    "Noen objekter ble ikke pakket ut:",  // 126
    "Utpakkingen mislyktes.",  // 127
    "Utpakkingen ble avbrutt.",  // 128
    "Pakker ut {name}",  // 129
    "Endringslogg…",  // 130
    "Endringslogg",  // 131
    "Opphavsrett © 2026 Ombix-utviklerne.",  // 132
    "{name} mangler i denne kopien av Ombix.",  // 133
    "Om Ombix",  // 134
    "Støtt Ombix med en gave…",  // 135
    "Versjon {v} (bygg {b})",  // 136
    "En rask og lett arkivbehandler for Linux.",  // 137
    "RAR-arkiver leses med Ombix’ egne dekodere.",  // 138
    "Tredjepartslisenser…",  // 139
    "Tredjepartslisenser",  // 140
    "Passord kreves.",  // 141
    "Passordet er feil.",  // 142
    "Ombix kan ikke lese denne filen eller metoden den ble komprimert med.",  // 143
    "Arkivet er skadet eller ufullstendig.",  // 144
    "Avbrutt.",  // 145
    "En del av arkivet mangler: {name}",  // 146
    "Et objekt ville blitt skrevet utenfor målmappen og ble derfor stoppet: {name}",  // 147
    "Finner ikke filen.",  // 148
    "Ombix har ikke tillatelse til å bruke denne filen.",  // 149
    "Disken er full.",  // 150
    "Filen kunne ikke leses eller skrives.",  // 151
    "Filtrer",  // 152
    "Innstillinger",  // 153
    "Pakk ut her:",  // 154
    "Ny mappe for flere objekter",  // 155
    "Alltid i en ny mappe",  // 156
    "Aldri i en ny mappe",  // 157
    "«Pakk ut…» starter i:",  // 158
    "Sist brukte mappe",  // 159
    "Arkivets mappe",  // 160
    "En fast mappe…",  // 161
    "Velg",  // 162
    "Etter utpakking:",  // 163
    "Vis i filbehandleren",  // 164
    "Lukk arkivvinduet",  // 165
    "Etter oppretting:",  // 166
    "Nye arkiver:",  // 167
    "Gamle ZIP-filnavn:",  // 168
    "Automatisk",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Vest-Europa)",  // 171
    "CP865 (DOS, nordisk)",  // 172
    "Filliste:",  // 173
    "Vis skjulte filer og __MACOSX",  // 174
    "Gjenopprett Mac-filattributter fra __MACOSX- og ._-filer",  // 175
    "Legg til filer…",  // 176
    "Gi nytt navn…",  // 177
    "Slett",  // 178
    "Legg til",  // 179
    "Legg til",  // 180
    "«{name}» finnes allerede i denne mappen i arkivet. Vil du erstatte det?",  // 181
    "{n} objekter finnes allerede i denne mappen i arkivet. Vil du erstatte dem?",  // 182
    "Filer med samme navn erstattes. Mapper slås sammen med de som allerede finnes.",  // 183
    "Vil du slette «{name}» fra arkivet?",  // 184
    "Vil du slette {n} objekter fra arkivet?",  // 185
    "Dette kan ikke angres.",  // 186
    "Gi «{name}» nytt navn",  // 187
    "Gi nytt navn",  // 188
    "«{name}» finnes allerede i denne mappen.",  // 189
    "Legger til i arkivet",  // 190
    "Sletter fra arkivet",  // 191
    "Endrer navn",  // 192
    "Arkivet kunne ikke endres.",  // 193
    "Avbrutt. Arkivet er uendret.",  // 194
    "Pakk ut arkiver…",  // 195
    "Velg arkivene som skal pakkes ut. Hvert arkiv pakkes ut ved siden av seg selv.",  // 196
    "Pakker ut {n} arkiver",  // 197
    "Arkiv {i} av {n}: {name}",  // 198
    "Pakket ut {n} arkiver ({size}) på {secs}.",  // 199
    "{ok} av {n} arkiver ble pakket ut.",  // 200
    "Utpakkingen ble avbrutt. {ok} av {n} arkiver ble pakket ut.",  // 201
    "Pakket ut:",  // 202
    "Ikke pakket ut:",  // 203
    "{n} objekter utelatt",  // 204
    "Ingen passord oppgitt.",  // 205
    "Ikke startet.",  // 206
    "«{name}» er beskyttet med passord.",  // 207
    "Feil passord for «{name}». Prøv igjen.",  // 208
    "Skriv inn passordet, eller hopp over dette arkivet. De andre arkivene pakkes ut uansett.",  // 209
    "Språk:",  // 210
    "Samme som systemet",  // 211
    "Ombix viser det nye språket etter en omstart.",  // 212
    "Åpne arkivvinduer lukkes når Ombix starter på nytt.",  // 213
    "Start på nytt nå",  // 214
    "Senere",  // 215
    "Testen ble avbrutt.",  // 216
}};

}  // namespace ombix::app::l10n
