// Polish: every message of the catalogue, in catalogue order, with the English
// placeholders. Typography: quotation marks „…”; counts stand after a colon,
// so no plural forms are needed.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Holds the Polish texts by position, worded so that a number never decides a noun's ending.
// Polish needs "element" for 1, "elementy" for 2 and "elementów" for 5, so entry 125 puts {n}
// behind a fixed label, and entries 113, 182 and 185 put it in brackets after the noun. With {ok}
// as 3 and {n} as 5, entry 200 reads "Rozpakowano archiwa: 3 z 5." Keep this pattern when editing
// a counted message. The closing mark ” is a different character from the straight quote, which
// would end the C++ literal early if typed unescaped in its place.
extern const Messages kPolish = {{
    "Ombix – informacje",  // 0
    "Ustawienia…",  // 1
    "Usługi",  // 2
    "Ukryj Ombix",  // 3
    "Ukryj pozostałe",  // 4
    "Pokaż wszystko",  // 5
    "Zakończ Ombix",  // 6
    "Plik",  // 7
    "Otwórz…",  // 8
    "Zamknij",  // 9
    "Rozpakuj…",  // 10
    "Rozpakuj tutaj",  // 11
    "Nowe archiwum…",  // 12
    "Testuj",  // 13
    "Informacje",  // 14
    "Edycja",  // 15
    "Cofnij",  // 16
    "Ponów",  // 17
    "Wytnij",  // 18
    "Kopiuj",  // 19
    "Wklej",  // 20
    "Zaznacz wszystko",  // 21
    "Widok",  // 22
    "Pokaż pasek narzędzi",  // 23
    "Dostosuj pasek narzędzi…",  // 24
    "Pełny ekran",  // 25
    "Okno",  // 26
    "Minimalizuj",  // 27
    "Powiększ",  // 28
    "Przenieś wszystkie na wierzch",  // 29
    "Pomoc",  // 30
    "Upuść tutaj archiwum",  // 31
    "Otwórz…",  // 32
    "Wybierz archiwum do otwarcia",  // 33
    "Ombix",  // 34
    "Otwórz",  // 35
    "Rozpakuj",  // 36
    "Nowe archiwum",  // 37
    "Nazwa",  // 38
    "Rozmiar",  // 39
    "Spakowany",  // 40
    "Rodzaj",  // 41
    "Zmodyfikowano",  // 42
    "Szukaj w archiwum",  // 43
    "Ombix nie może otworzyć tego pliku.",  // 44
    "Nieprawidłowe hasło. Spróbuj ponownie.",  // 45
    "To archiwum jest chronione hasłem.",  // 46
    "Wprowadź hasło, aby zobaczyć zawartość.",  // 47
    "OK",  // 48
    "Anuluj",  // 49
    "Wyniki wyszukiwania",  // 50
    "elem.",  // 51
    "zaznaczono",  // 52
    "odczytanych wpisów",  // 53
    "Dokument",  // 54
    "Folder nadrzędny",  // 55
    "Wstecz",  // 56
    "Dalej",  // 57
    "Otwórz",  // 58
    "Szybki podgląd",  // 59
    "Testowanie",  // 60
    "Nie znaleziono błędów. Przetestowane elementy: {n}, czas: {secs}.",  // 61
    "Archiwum jest uszkodzone.",  // 62
    "Informacje",  // 63
    "Plik",  // 64
    "Położenie",  // 65
    "Format",  // 66
    "Pliki",  // 67
    "Foldery",  // 68
    "Rozmiar",  // 69
    "Spakowany",  // 70
    "Stopień kompresji",  // 71
    "Zaszyfrowane",  // 72
    "Plik archiwum",  // 73
    "Pliki archiwum",  // 74
    "{size}, części: {n}",  // 75
    "Zmodyfikowano",  // 76
    "Zaznaczenie",  // 77
    "Tak",  // 78
    "Nie",  // 79
    "Szybka",  // 80
    "Normalna",  // 81
    "Najlepsza",  // 82
    "Wybierz",  // 83
    "Zmień…",  // 84
    "Pomiń pliki Findera (.DS_Store)",  // 85
    "Liczenie plików…",  // 86
    "Pliki: {n}, {size}",  // 87
    "Nazwa:",  // 88
    "Położenie:",  // 89
    "Format:",  // 90
    "Kompresja:",  // 91
    "Hasło:",  // 92
    "Powtórz:",  // 93
    "Nowe archiwum",  // 94
    "Utwórz",  // 95
    "Hasła nie są takie same.",  // 96
    "Hasło wymaga formatu ZIP.",  // 97
    "Wprowadź nazwę bez „/”.",  // 98
    "Podział:",  // 99
    "Nie dziel",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 bajt (FAT32)",  // 103
    "Inny rozmiar…",  // 104
    "np. 250 MB",  // 105
    "Wprowadź rozmiar woluminu, np. 250 MB lub 1,5 GB.",  // 106
    "Liczba woluminów: {n}.",  // 107
    "Tworzenie {name}",  // 108
    "Gotowe: {in} → {out} ({ratio}\u00A0%) w {secs}.",  // 109
    "Niektórych plików nie udało się odczytać i zostały pominięte:",  // 110
    "Anulowano. Nic nie zostało zapisane.",  // 111
    "Nie udało się utworzyć archiwum",  // 112
    "Rozpakuj elementy ({n})…",  // 113
    "Rozpakowywanie",  // 114
    "z",  // 115
    "Anuluj",  // 116
    "Rozpakuj",  // 117
    "Do folderu nazwanego jak archiwum",  // 118
    "Zastąp",  // 119
    "Pomiń",  // 120
    "Zachowaj oba",  // 121
    "Zastosuj do wszystkich",  // 122
    "„{name}” już istnieje.",  // 123
    "Zastąpić, pominąć czy zachować oba?",  // 124
    "Rozpakowane elementy: {n} ({size}), czas: {secs}.",  // 125
    "Niektóre elementy nie zostały rozpakowane:",  // 126
    "Rozpakowywanie nie powiodło się.",  // 127
    "Rozpakowywanie anulowane.",  // 128
    "Rozpakowywanie {name}",  // 129
    "Lista zmian…",  // 130
    "Lista zmian",  // 131
    "Copyright © 2026 twórcy Ombix.",  // 132
    "W tej kopii Ombix brakuje pliku {name}.",  // 133
    "Ombix – informacje",  // 134
    "Wesprzyj Ombix darowizną…",  // 135
    "Wersja {v} (kompilacja {b})",  // 136
    "Szybki i lekki menedżer archiwów dla systemu Linux.",  // 137
    "Archiwa RAR są odczytywane własnymi dekoderami Ombix.",  // 138
    "Licencje stron trzecich…",  // 139
    "Licencje stron trzecich",  // 140
    "Wymagane jest hasło.",  // 141
    "Hasło jest nieprawidłowe.",  // 142
    "Ombix nie może odczytać tego pliku lub metody, którą został skompresowany.",  // 143
    "Archiwum jest uszkodzone lub niekompletne.",  // 144
    "Anulowano.",  // 145
    "Brakuje części archiwum: {name}",  // 146
    "Element zostałby zapisany poza folderem docelowym, więc go zatrzymano: {name}",  // 147
    "Nie znaleziono pliku.",  // 148
    "Ombix nie ma uprawnień do użycia tego pliku.",  // 149
    "Dysk jest pełny.",  // 150
    "Nie można odczytać ani zapisać pliku.",  // 151
    "Filtruj",  // 152
    "Ustawienia",  // 153
    "Rozpakuj tutaj:",  // 154
    "Nowy folder dla wielu elementów",  // 155
    "Zawsze do nowego folderu",  // 156
    "Nigdy do nowego folderu",  // 157
    "„Rozpakuj…” zaczyna w:",  // 158
    "Ostatnio używany folder",  // 159
    "Folder archiwum",  // 160
    "Stały folder…",  // 161
    "Wybierz",  // 162
    "Po rozpakowaniu:",  // 163
    "Pokaż w menedżerze plików",  // 164
    "Zamknij okno archiwum",  // 165
    "Po utworzeniu:",  // 166
    "Nowe archiwa:",  // 167
    "Stare nazwy plików ZIP:",  // 168
    "Automatycznie",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Europa Zachodnia)",  // 171
    "CP865 (DOS, nordycka)",  // 172
    "Lista plików:",  // 173
    "Pokaż ukryte pliki i __MACOSX",  // 174
    "Przywróć atrybuty plików Mac z __MACOSX i plików ._",  // 175
    "Dodaj pliki…",  // 176
    "Zmień nazwę…",  // 177
    "Usuń",  // 178
    "Dodaj",  // 179
    "Dodaj",  // 180
    "„{name}” już jest w tym folderze archiwum. Zastąpić?",  // 181
    "Elementy ({n}) już są w tym folderze archiwum. Zastąpić je?",  // 182
    "Pliki o tej samej nazwie są zastępowane. Foldery są scalane z istniejącymi.",  // 183
    "Usunąć „{name}” z archiwum?",  // 184
    "Usunąć elementy ({n}) z archiwum?",  // 185
    "Tej operacji nie można cofnąć.",  // 186
    "Zmień nazwę „{name}”",  // 187
    "Zmień nazwę",  // 188
    "„{name}” już jest w tym folderze.",  // 189
    "Dodawanie do archiwum",  // 190
    "Usuwanie z archiwum",  // 191
    "Zmiana nazwy",  // 192
    "Nie udało się zmienić archiwum.",  // 193
    "Anulowano. Archiwum pozostało bez zmian.",  // 194
    "Rozpakuj archiwa…",  // 195
    "Wybierz archiwa do rozpakowania. Każde zostanie rozpakowane w folderze, w którym się znajduje.",  // 196
    "Rozpakowywanie archiwów: {n}",  // 197
    "Archiwum {i} z {n}: {name}",  // 198
    "Rozpakowane archiwa: {n} ({size}), czas: {secs}.",  // 199
    "Rozpakowano archiwa: {ok} z {n}.",  // 200
    "Rozpakowywanie anulowane. Rozpakowano archiwa: {ok} z {n}.",  // 201
    "Rozpakowane:",  // 202
    "Nierozpakowane:",  // 203
    "Pominięte elementy: {n}",  // 204
    "Nie podano hasła.",  // 205
    "Nie rozpoczęto.",  // 206
    "„{name}” jest chronione hasłem.",  // 207
    "Nieprawidłowe hasło dla „{name}”. Spróbuj ponownie.",  // 208
    "Wprowadź hasło lub pomiń to archiwum. Pozostałe archiwa zostaną rozpakowane w każdym przypadku.",  // 209
    "Język:",  // 210
    "Taki jak w systemie",  // 211
    "Ombix pokaże nowy język po ponownym uruchomieniu.",  // 212
    "Otwarte okna archiwów zostaną zamknięte po ponownym uruchomieniu Ombix.",  // 213
    "Uruchom ponownie teraz",  // 214
    "Później",  // 215
    "Test anulowany.",  // 216
}};

}  // namespace ombix::app::l10n
