// German: every message of the catalogue, in catalogue order, with the English
// placeholders. Typography: quotation marks „…“, a no-break space before the
// ellipsis of a command and before %.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Holds the German interface texts in a constant table that is read by position, with entries 0 to
// 216 matching those of kEnglish, kDanish and kSpanish one for one. The table contains finished
// labels, sentence fragments and templates with names in braces, and it does no formatting itself.
// Any choice between singular and plural is therefore made by picking another entry: 184 asks
// about one item by {name}, 185 about several by {n}. Grammar and spacing are settled inside each
// literal, so a text can be reworded freely as long as its position, meaning and placeholders stay
// the same.
extern const Messages kGerman = {{
    "Über Ombix",  // 0
    "Einstellungen\u00A0…",  // 1
    "Dienste",  // 2
    "Ombix ausblenden",  // 3
    "Andere ausblenden",  // 4
    "Alle einblenden",  // 5
    "Ombix beenden",  // 6
    "Datei",  // 7
    "Öffnen\u00A0…",  // 8
    "Schließen",  // 9
    "Entpacken\u00A0…",  // 10
    "Hier entpacken",  // 11
    "Neues Archiv\u00A0…",  // 12
    "Testen",  // 13
    "Informationen",  // 14
    "Bearbeiten",  // 15
    "Rückgängig",  // 16
    "Wiederholen",  // 17
    "Ausschneiden",  // 18
    "Kopieren",  // 19
    "Einfügen",  // 20
    "Alles auswählen",  // 21
    "Ansicht",  // 22
    "Symbolleiste einblenden",  // 23
    "Symbolleiste anpassen\u00A0…",  // 24
    "Vollbildmodus",  // 25
    "Fenster",  // 26
    "Minimieren",  // 27
    "Zoomen",  // 28
    "Alle nach vorne bringen",  // 29
    "Hilfe",  // 30
    "Archiv hierher ziehen",  // 31
    "Öffnen\u00A0…",  // 32
    "Wählen Sie ein Archiv zum Öffnen",  // 33
    "Ombix",  // 34
    "Öffnen",  // 35
    "Entpacken",  // 36
    "Neues Archiv",  // 37
    "Name",  // 38
    "Größe",  // 39
    "Gepackt",  // 40
    "Art",  // 41
    "Geändert",  // 42
    "Im Archiv suchen",  // 43
    "Ombix kann diese Datei nicht öffnen.",  // 44
    "Falsches Passwort. Bitte versuchen Sie es erneut.",  // 45
    "Dieses Archiv ist mit einem Passwort geschützt.",  // 46
    "Geben Sie das Passwort ein, um den Inhalt zu sehen.",  // 47
    "OK",  // 48
    "Abbrechen",  // 49
    "Suchergebnisse",  // 50
    "Objekte",  // 51
    "ausgewählt",  // 52
    "Einträge gelesen",  // 53
    "Dokument",  // 54
    "Übergeordneter Ordner",  // 55
    "Zurück",  // 56
    "Vorwärts",  // 57
    "Öffnen",  // 58
    "Schnellansicht",  // 59
    "Wird getestet",  // 60
    "Keine Fehler gefunden: {n} Objekte in {secs} getestet.",  // 61
    "Das Archiv ist beschädigt.",  // 62
    "Informationen",  // 63
    "Datei",  // 64
    "Ort",  // 65
    "Format",  // 66
    "Dateien",  // 67
    "Ordner",  // 68
    "Größe",  // 69
    "Gepackt",  // 70
    "Verhältnis",  // 71
    "Verschlüsselt",  // 72
    "Archivdatei",  // 73
    "Archivdateien",  // 74
    "{size} in {n} Teilen",  // 75
    "Geändert",  // 76
    "Auswahl",  // 77
    "Ja",  // 78
    "Nein",  // 79
    "Schnell",  // 80
    "Normal",  // 81
    "Maximal",  // 82
    "Auswählen",  // 83
    "Ändern\u00A0…",  // 84
    "Finder-Dateien weglassen (.DS_Store)",  // 85
    "Dateien werden gezählt\u00A0…",  // 86
    "{n} Dateien, {size}",  // 87
    "Name:",  // 88
    "Ort:",  // 89
    "Format:",  // 90
    "Kompression:",  // 91
    "Passwort:",  // 92
    "Wiederholen:",  // 93
    "Neues Archiv",  // 94
    "Erstellen",  // 95
    "Die Passwörter stimmen nicht überein.",  // 96
    "Ein Passwort erfordert das ZIP-Format.",  // 97
    "Geben Sie einen Namen ohne „/“ ein.",  // 98
    "Aufteilen:",  // 99
    "Nicht aufteilen",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 Byte (FAT32)",  // 103
    "Andere Größe\u00A0…",  // 104
    "z.\u00A0B. 250 MB",  // 105
    "Geben Sie eine Teilgröße wie 250 MB oder 1,5 GB ein.",  // 106
    "Wird in {n} Teile aufgeteilt.",  // 107
    "{name} wird erstellt",  // 108
    "Fertig: {in} → {out} ({ratio}\u00A0%) in {secs}.",  // 109
    "Einige Dateien konnten nicht gelesen werden und wurden ausgelassen:",  // 110
    "Abgebrochen. Es wurde nichts geschrieben.",  // 111
    "Das Archiv konnte nicht erstellt werden",  // 112
    "{n} Objekte entpacken\u00A0…",  // 113
    "Entpacken",  // 114
    "von",  // 115
    "Abbrechen",  // 116
    "Entpacken",  // 117
    "In einen Ordner mit dem Namen des Archivs",  // 118
    "Ersetzen",  // 119
    "Überspringen",  // 120
    "Beide behalten",  // 121
    "Für alle übernehmen",  // 122
    "„{name}“ ist bereits vorhanden.",  // 123
    "Ersetzen, überspringen oder beide behalten?",  // 124
    "{n} Objekte ({size}) in {secs} entpackt.",  // 125
    "Einige Objekte wurden nicht entpackt:",  // 126
    "Das Entpacken ist fehlgeschlagen.",  // 127
    "Entpacken abgebrochen.",  // 128
    "{name} wird entpackt",  // 129
    "Änderungsprotokoll\u00A0…",  // 130
    "Änderungsprotokoll",  // 131
    "Copyright © 2026 die Ombix-Entwickler.",  // 132
    "{name} fehlt in dieser Kopie von Ombix.",  // 133
    "Über Ombix",  // 134
    "Ombix mit einer Spende unterstützen\u00A0…",  // 135
    "Version {v} (Build {b})",  // 136
    "Ein schneller, schlanker Archivmanager für Linux.",  // 137
    "RAR-Archive werden mit Ombix’ eigenen Decodern gelesen.",  // 138
    "Lizenzen von Drittanbietern\u00A0…",  // 139
    "Lizenzen von Drittanbietern",  // 140
    "Ein Passwort ist erforderlich.",  // 141
    "Das Passwort ist falsch.",  // 142
    "Ombix kann diese Datei oder ihre Kompressionsmethode nicht lesen.",  // 143
    "Das Archiv ist beschädigt oder unvollständig.",  // 144
    "Abgebrochen.",  // 145
    "Ein Teil des Archivs fehlt: {name}",  // 146
    "Ein Objekt wäre außerhalb des Zielordners geschrieben worden und wurde deshalb angehalten: {name}",  // 147
    "Die Datei wurde nicht gefunden.",  // 148
    "Ombix hat keine Berechtigung, diese Datei zu verwenden.",  // 149
    "Der Datenträger ist voll.",  // 150
    "Die Datei konnte nicht gelesen oder geschrieben werden.",  // 151
    "Filtern",  // 152
    "Einstellungen",  // 153
    "Hier entpacken:",  // 154
    "Neuer Ordner bei mehreren Objekten",  // 155
    "Immer in einen neuen Ordner",  // 156
    "Nie in einen neuen Ordner",  // 157
    "„Entpacken\u00A0…“ beginnt in:",  // 158
    "Zuletzt verwendeter Ordner",  // 159
    "Ordner des Archivs",  // 160
    "Fester Ordner\u00A0…",  // 161
    "Auswählen",  // 162
    "Nach dem Entpacken:",  // 163
    "Im Dateimanager zeigen",  // 164
    "Archivfenster schließen",  // 165
    "Nach dem Erstellen:",  // 166
    "Neue Archive:",  // 167
    "Alte ZIP-Dateinamen:",  // 168
    "Automatisch",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Westeuropa)",  // 171
    "CP865 (DOS, Nordeuropa)",  // 172
    "Dateiliste:",  // 173
    "Versteckte Dateien und __MACOSX zeigen",  // 174
    "Mac-Dateiattribute aus __MACOSX- und ._-Dateien wiederherstellen",  // 175
    "Dateien hinzufügen\u00A0…",  // 176
    "Umbenennen\u00A0…",  // 177
    "Löschen",  // 178
    "Hinzufügen",  // 179
    "Hinzufügen",  // 180
    "„{name}“ ist in diesem Ordner des Archivs bereits vorhanden. Ersetzen?",  // 181
    "{n} Objekte sind in diesem Ordner des Archivs bereits vorhanden. Ersetzen?",  // 182
    "Dateien mit gleichem Namen werden ersetzt. Ordner werden mit den vorhandenen zusammengeführt.",  // 183
    "„{name}“ aus dem Archiv löschen?",  // 184
    "{n} Objekte aus dem Archiv löschen?",  // 185
    "Dies kann nicht rückgängig gemacht werden.",  // 186
    "„{name}“ umbenennen",  // 187
    "Umbenennen",  // 188
    "„{name}“ ist in diesem Ordner bereits vorhanden.",  // 189
    "Wird zum Archiv hinzugefügt",  // 190
    "Wird aus dem Archiv gelöscht",  // 191
    "Wird umbenannt",  // 192
    "Das Archiv konnte nicht geändert werden.",  // 193
    "Abgebrochen. Das Archiv ist unverändert.",  // 194
    "Archive entpacken\u00A0…",  // 195
    "Wählen Sie die zu entpackenden Archive. Jedes Archiv wird an seinem Ort entpackt.",  // 196
    "{n} Archive werden entpackt",  // 197
    "Archiv {i} von {n}: {name}",  // 198
    "{n} Archive ({size}) in {secs} entpackt.",  // 199
    "{ok} von {n} Archiven wurden entpackt.",  // 200
    "Entpacken abgebrochen. {ok} von {n} Archiven wurden entpackt.",  // 201
    "Entpackt:",  // 202
    "Nicht entpackt:",  // 203
    "{n} Objekte ausgelassen",  // 204
    "Kein Passwort angegeben.",  // 205
    "Nicht begonnen.",  // 206
    "„{name}“ ist mit einem Passwort geschützt.",  // 207
    "Falsches Passwort für „{name}“. Bitte versuchen Sie es erneut.",  // 208
    "Geben Sie das Passwort ein oder überspringen Sie dieses Archiv. Die anderen Archive werden in jedem Fall entpackt.",  // 209
    "Sprache:",  // 210
    "Wie im System",  // 211
    "Ombix zeigt die neue Sprache nach einem Neustart.",  // 212
    "Offene Archivfenster werden beim Neustart von Ombix geschlossen.",  // 213
    "Jetzt neu starten",  // 214
    "Später",  // 215
    "Test abgebrochen.",  // 216
}};

}  // namespace ombix::app::l10n
