// Finnish: every message of the catalogue, in catalogue order, with the
// English placeholders. Typography: quotation marks ”…”.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Supplies the Finnish interface text as one constant table of 217 strings, numbered 0 to 216. No
// code runs here: a message is identified solely by its position in the initializer, and the
// trailing numbers are comments that the compiler ignores. Labels are finished text, while
// sentences with names in braces, such as {n} or {name}, are templates whose values have to be
// filled in before display. The French and Italian tables follow the same numbering, so a message
// added, removed or moved here needs the same change at the same position there.
extern const Messages kFinnish = {{
    "Tietoja Ombixista",  // 0
    "Asetukset…",  // 1
    "Palvelut",  // 2
    "Piilota Ombix",  // 3
    "Piilota muut",  // 4
    "Näytä kaikki",  // 5
    "Lopeta Ombix",  // 6
    "Tiedosto",  // 7
    "Avaa…",  // 8
    "Sulje",  // 9
    "Pura…",  // 10
    "Pura tähän",  // 11
    "Uusi arkisto…",  // 12
    "Testaa",  // 13
    "Tiedot",  // 14
    "Muokkaa",  // 15
    "Kumoa",  // 16
    "Tee uudelleen",  // 17
    "Leikkaa",  // 18
    "Kopioi",  // 19
    "Liitä",  // 20
    "Valitse kaikki",  // 21
    "Näytä",  // 22
    "Näytä työkalupalkki",  // 23
    "Muokkaa työkalupalkkia…",  // 24
    "Koko näyttö",  // 25
    "Ikkuna",  // 26
    "Pienennä",  // 27
    "Zoomaa",  // 28
    "Tuo kaikki eteen",  // 29
    "Ohje",  // 30
    "Pudota arkisto tähän",  // 31
    "Avaa…",  // 32
    "Valitse avattava arkisto",  // 33
    "Ombix",  // 34
    "Avaa",  // 35
    "Pura",  // 36
    "Uusi arkisto",  // 37
    "Nimi",  // 38
    "Koko",  // 39
    "Pakattu",  // 40
    "Laji",  // 41
    "Muokattu",  // 42
    "Hae arkistosta",  // 43
    "Ombix ei voi avata tätä tiedostoa.",  // 44
    "Väärä salasana. Yritä uudelleen.",  // 45
    "Tämä arkisto on suojattu salasanalla.",  // 46
    "Näet sisällön kirjoittamalla salasanan.",  // 47
    "OK",  // 48
    "Peruuta",  // 49
    "Hakutulokset",  // 50
    "kohdetta",  // 51
    "valittu",  // 52
    "merkintää luettu",  // 53
    "Asiakirja",  // 54
    "Yläkansio",  // 55
    "Takaisin",  // 56
    "Eteenpäin",  // 57
    "Avaa",  // 58
    "Pikakatselu",  // 59
    "Testataan",  // 60
    "Virheitä ei löytynyt: {n} kohdetta testattu ajassa {secs}.",  // 61
    "Arkisto on vahingoittunut.",  // 62
    "Tiedot",  // 63
    "Tiedosto",  // 64
    "Sijainti",  // 65
    "Muoto",  // 66
    "Tiedostot",  // 67
    "Kansiot",  // 68
    "Koko",  // 69
    "Pakattu",  // 70
    "Pakkaussuhde",  // 71
    "Salattu",  // 72
    "Arkistotiedosto",  // 73
    "Arkistotiedostot",  // 74
    "{size}, {n} osaa",  // 75
    "Muokattu",  // 76
    "Valinta",  // 77
    "Kyllä",  // 78
    "Ei",  // 79
    "Nopea",  // 80
    "Normaali",  // 81
    "Paras",  // 82
    "Valitse",  // 83
    "Muuta…",  // 84
    "Jätä pois Finderin tiedostot (.DS_Store)",  // 85
    "Lasketaan tiedostoja…",  // 86
    "{n} tiedostoa, {size}",  // 87
    "Nimi:",  // 88
    "Sijainti:",  // 89
    "Muoto:",  // 90
    "Pakkaus:",  // 91
    "Salasana:",  // 92
    "Toista:",  // 93
    "Uusi arkisto",  // 94
    "Luo",  // 95
    "Salasanat eivät täsmää.",  // 96
    "Salasana vaatii ZIP-muodon.",  // 97
    "Kirjoita nimi ilman merkkiä ”/”.",  // 98
    "Jaa osiin:",  // 99
    "Älä jaa",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 tavu (FAT32)",  // 103
    "Muu koko…",  // 104
    "esim. 250 MB",  // 105
    "Anna osan koko, esimerkiksi 250 MB tai 1,5 GB.",  // 106
    "Jaetaan {n} osaan.",  // 107
    "Luodaan {name}",  // 108
    "Valmis: {in} → {out} ({ratio}\u00A0%), aikaa kului {secs}.",  // 109
    "Joitakin tiedostoja ei voitu lukea, ja ne jätettiin pois:",  // 110
    "Peruttu. Mitään ei kirjoitettu.",  // 111
    "Arkiston luominen epäonnistui",  // 112
    "Pura {n} kohdetta…",  // 113
    "Puretaan",  // 114
    "/",  // 115
    "Peruuta",  // 116
    "Pura",  // 117
    "Kansioon, joka on nimetty arkiston mukaan",  // 118
    "Korvaa",  // 119
    "Ohita",  // 120
    "Säilytä molemmat",  // 121
    "Käytä kaikkiin",  // 122
    "”{name}” on jo olemassa.",  // 123
    "Korvataanko, ohitetaanko vai säilytetäänkö molemmat?",  // 124
    "Purettiin {n} kohdetta ({size}), aikaa kului {secs}.",  // 125
    "Joitakin kohteita ei purettu:",  // 126
    "Purkaminen epäonnistui.",  // 127
    "Purkaminen peruttiin.",  // 128
    "Puretaan {name}",  // 129
    "Muutosloki…",  // 130
    "Muutosloki",  // 131
    "Copyright © 2026 Ombixin kehittäjät.",  // 132
    "{name} puuttuu tästä Ombix-kopiosta.",  // 133
    "Tietoja Ombixista",  // 134
    "Tue Ombixia lahjoituksella…",  // 135
    "Versio {v} (koontiversio {b})",  // 136
    "Nopea ja kevyt arkistonhallinta Linuxille.",  // 137
    "RAR-arkistot luetaan Ombixin omilla purkajilla.",  // 138
    "Kolmansien osapuolten lisenssit…",  // 139
    "Kolmansien osapuolten lisenssit",  // 140
    "Salasana vaaditaan.",  // 141
    "Salasana on väärä.",  // 142
    "Ombix ei pysty lukemaan tätä tiedostoa tai sen pakkausmenetelmää.",  // 143
    "Arkisto on vahingoittunut tai epätäydellinen.",  // 144
    "Peruttu.",  // 145
    "Osa arkistosta puuttuu: {name}",  // 146
    "Kohde olisi kirjoitettu kohdekansion ulkopuolelle, joten se pysäytettiin: {name}",  // 147
    "Tiedostoa ei löytynyt.",  // 148
    "Ombixilla ei ole oikeutta käyttää tätä tiedostoa.",  // 149
    "Levy on täynnä.",  // 150
    "Tiedostoa ei voitu lukea tai kirjoittaa.",  // 151
    "Suodata",  // 152
    "Asetukset",  // 153
    "Pura tähän:",  // 154
    "Uusi kansio, jos kohteita on useita",  // 155
    "Aina uuteen kansioon",  // 156
    "Ei koskaan uuteen kansioon",  // 157
    "”Pura…” aloittaa kansiosta:",  // 158
    "Viimeksi käytetty kansio",  // 159
    "Arkiston kansio",  // 160
    "Kiinteä kansio…",  // 161
    "Valitse",  // 162
    "Purkamisen jälkeen:",  // 163
    "Näytä tiedostonhallinnassa",  // 164
    "Sulje arkistoikkuna",  // 165
    "Luomisen jälkeen:",  // 166
    "Uudet arkistot:",  // 167
    "Vanhat ZIP-tiedostonimet:",  // 168
    "Automaattinen",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Länsi-Eurooppa)",  // 171
    "CP865 (DOS, Pohjoismaat)",  // 172
    "Tiedostoluettelo:",  // 173
    "Näytä piilotiedostot ja __MACOSX",  // 174
    "Palauta Macin tiedostomääritteet __MACOSX- ja ._-tiedostoista",  // 175
    "Lisää tiedostoja…",  // 176
    "Nimeä uudelleen…",  // 177
    "Poista",  // 178
    "Lisää",  // 179
    "Lisää",  // 180
    "”{name}” on jo arkiston tässä kansiossa. Korvataanko se?",  // 181
    "{n} kohdetta on jo arkiston tässä kansiossa. Korvataanko ne?",  // 182
    "Samannimiset tiedostot korvataan. Kansiot yhdistetään olemassa oleviin.",  // 183
    "Poistetaanko ”{name}” arkistosta?",  // 184
    "Poistetaanko {n} kohdetta arkistosta?",  // 185
    "Tätä ei voi kumota.",  // 186
    "Nimeä ”{name}” uudelleen",  // 187
    "Nimeä uudelleen",  // 188
    "”{name}” on jo tässä kansiossa.",  // 189
    "Lisätään arkistoon",  // 190
    "Poistetaan arkistosta",  // 191
    "Nimetään uudelleen",  // 192
    "Arkistoa ei voitu muuttaa.",  // 193
    "Peruttu. Arkisto on ennallaan.",  // 194
    "Pura arkistoja…",  // 195
    "Valitse purettavat arkistot. Kukin puretaan omaan sijaintiinsa.",  // 196
    "Puretaan {n} arkistoa",  // 197
    "Arkisto {i}/{n}: {name}",  // 198
    "Purettiin {n} arkistoa ({size}), aikaa kului {secs}.",  // 199
    "{ok}/{n} arkistoa purettiin.",  // 200
    "Purkaminen peruttiin. {ok}/{n} arkistoa purettiin.",  // 201
    "Purettu:",  // 202
    "Ei purettu:",  // 203
    "{n} kohdetta jätettiin pois",  // 204
    "Salasanaa ei annettu.",  // 205
    "Ei aloitettu.",  // 206
    "”{name}” on suojattu salasanalla.",  // 207
    "Väärä salasana kohteelle ”{name}”. Yritä uudelleen.",  // 208
    "Anna arkiston salasana tai ohita arkisto. Muut arkistot puretaan joka tapauksessa.",  // 209
    "Kieli:",  // 210
    "Sama kuin järjestelmässä",  // 211
    "Ombix näyttää uuden kielen uudelleenkäynnistyksen jälkeen.",  // 212
    "Avoimet arkistoikkunat suljetaan, kun Ombix käynnistyy uudelleen.",  // 213
    "Käynnistä uudelleen nyt",  // 214
    "Myöhemmin",  // 215
    "Testi peruttiin.",  // 216
}};

}  // namespace ombix::app::l10n
