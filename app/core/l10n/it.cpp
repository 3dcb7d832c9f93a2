// Italian: every message of the catalogue, in catalogue order, with the
// English placeholders. Typography: quotation marks «…».
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Provides the Italian text for the message numbers shared with the Finnish and French tables: 217
// constant strings, 0 to 216, with no executable code. Position alone links a string to its use,
// so a translation is corrected in place and never by moving it. Some strings are complete, some
// are fragments such as "elementi" (51) or "di" (115) that make sense next to other text, and the
// rest are templates with named gaps in braces. Fragments need care, because their wording has to
// fit whatever is shown around them.
extern const Messages kItalian = {{
    "Informazioni su Ombix",  // 0
    "Impostazioni…",  // 1
    "Servizi",  // 2
    "Nascondi Ombix",  // 3
    "Nascondi altre",  // 4
    "Mostra tutte",  // 5
    "Esci da Ombix",  // 6
    "File",  // 7
    "Apri…",  // 8
    "Chiudi",  // 9
    "Estrai…",  // 10
    "Estrai qui",  // 11
    "Nuovo archivio…",  // 12
    "Verifica",  // 13
    "Informazioni",  // 14
    "Modifica",  // 15
    "Annulla",  // 16
    "Ripeti",  // 17
    "Taglia",  // 18
    "Copia",  // 19
    "Incolla",  // 20
    "Seleziona tutto",  // 21
    "Vista",  // 22
    "Mostra barra strumenti",  // 23
    "Personalizza barra strumenti…",  // 24
    "Schermo intero",  // 25
    "Finestra",  // 26
    "Riduci a icona",  // 27
    "Ingrandisci",  // 28
    "Porta tutto in primo piano",  // 29
    "Aiuto",  // 30
    "Trascina qui un archivio",  // 31
    "Apri…",  // 32
    "Scegli un archivio da aprire",  // 33
    "Ombix",  // 34
    "Apri",  // 35
    "Estrai",  // 36
    "Nuovo archivio",  // 37
    "Nome",  // 38
    "Dimensione",  // 39
    "Compresso",  // 40
    "Tipo",  // 41
    "Modificato",  // 42
    "Cerca nell’archivio",  // 43
    "Ombix non può aprire questo file.",  // 44
    "Password errata. Riprova.",  // 45
    "Questo archivio è protetto da password.",  // 46
    "Inserisci la password per vederne il contenuto.",  // 47
    "OK",  // 48
    "Annulla",  // 49
    "Risultati della ricerca",  // 50
    "elementi",  // 51
    "selezionati",  // 52
    "voci lette",  // 53
    "Documento",  // 54
    "Cartella superiore",  // 55
    "Indietro",  // 56
    "Avanti",  // 57
    "Apri",  // 58
    "Vista rapida",  // 59
    "Verifica in corso",  // 60
    "Nessun errore trovato: {n} elementi verificati in {secs}.",  // 61
    "L’archivio è danneggiato.",  // 62
    "Informazioni",  // 63
    "File",  // 64
    "Posizione",  // 65
    "Formato",  // 66
    "File",  // 67
    "Cartelle",  // 68
    "Dimensione",  // 69
    "Compresso",  // 70
    "Rapporto",  // 71
    "Cifrato",  // 72
    "File di archivio",  // 73
    "File di archivio (più parti)",  // 74
    "{size} in {n} parti",  // 75
    "Modificato",  // 76
    "Selezione",  // 77
    "Sì",  // 78
    "No",  // 79
    "Veloce",  // 80
    "Normale",  // 81
    "Massima",  // 82
    "Scegli",  // 83
    "Cambia…",  // 84
    "Escludi i file del Finder (.DS_Store)",  // 85
    "Conteggio dei file…",  // 86
    "{n} file, {size}",  // 87
    "Nome:",  // 88
    "Posizione:",  // 89
    "Formato:",  // 90
    "Compressione:",  // 91
    "Password:",  // 92
    "Ripeti:",  // 93
    "Nuovo archivio",  // 94
    "Crea",  // 95
    "Le password non coincidono.",  // 96
    "La password richiede il formato ZIP.",  // 97
    "Inserisci un nome senza «/».",  // 98
    "Dividi:",  // 99
    "Non dividere",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Altra dimensione…",  // 104
    "es. 250 MB",  // 105
    "Inserisci una dimensione di volume, ad esempio 250 MB o 1,5 GB.",  // 106
    "Diviso in {n} volumi.",  // 107
    "Creazione di {name}",  // 108
    "Fatto: {in} → {out} ({ratio}\u00A0%) in {secs}.",  // 109
    "Alcuni file non sono stati letti e sono stati esclusi:",  // 110
    "Annullato. Non è stato scritto nulla.",  // 111
    "Impossibile creare l’archivio",  // 112
    "Estrai {n} elementi…",  // 113
    "Estrazione",  // 114
    "di",  // 115
    "Annulla",  // 116
    "Estrai",  // 117
    "In una cartella con il nome dell’archivio",  // 118
    "Sostituisci",  // 119
    "Salta",  // 120
    "Mantieni entrambi",  // 121
    "Applica a tutti",  // 122
    "«{name}» esiste già.",  // 123
    "Sostituirlo, saltarlo o mantenere entrambi?",  // 124
    "Estratti {n} elementi ({size}) in {secs}.",  // 125
    "Alcuni elementi non sono stati estratti:",  // 126
    "Estrazione non riuscita.",  // 127
    "Estrazione annullata.",  // 128
    "Estrazione di {name}",  // 129
    "Registro delle modifiche…",  // 130
    "Registro delle modifiche",  // 131
    "Copyright © 2026 gli sviluppatori di Ombix.",  // 132
    "{name} manca in questa copia di Ombix.",  // 133
    "Informazioni su Ombix",  // 134
    "Sostieni Ombix con una donazione…",  // 135
    "Versione {v} (build {b})",  // 136
    "Un gestore di archivi veloce e leggero per Linux.",  // 137
    "Gli archivi RAR vengono letti con i decodificatori di Ombix.",  // 138
    "Licenze di terze parti…",  // 139
    "Licenze di terze parti",  // 140
    "È richiesta una password.",  // 141
    "La password è errata.",  // 142
    "Ombix non può leggere questo file o il metodo con cui è stato compresso.",  // 143
    "L’archivio è danneggiato o incompleto.",  // 144
    "Annullato.",  // 145
    "Manca una parte dell’archivio: {name}",  // 146
    "Un elemento sarebbe stato scritto fuori dalla cartella di destinazione, quindi è stato bloccato: {name}",  // 147
    "Impossibile trovare il file.",  // 148
    "Ombix non ha il permesso di usare questo file.",  // 149
    "Il disco è pieno.",  // 150
    "Impossibile leggere o scrivere il file.",  // 151
    "Filtra",  // 152
    "Impostazioni",  // 153
    "Estrai qui:",  // 154
    "Nuova cartella per più elementi",  // 155
    "Sempre in una nuova cartella",  // 156
    "Mai in una nuova cartella",  // 157
    "«Estrai…» parte da:",  // 158
    "L’ultima cartella usata",  // 159
    "La cartella dell’archivio",  // 160
    "Una cartella fissa…",  // 161
    "Scegli",  // 162
    "Dopo l’estrazione:",  // 163
    "Mostra nel gestore file",  // 164
    "Chiudi la finestra dell’archivio",  // 165
    "Dopo la creazione:",  // 166
    "Nuovi archivi:",  // 167
    "Vecchi nomi di file ZIP:",  // 168
    "Automatica",  // 169
    "CP437 (DOS, USA)",  // 170
    "CP850 (DOS, Europa occidentale)",  // 171
    "CP865 (DOS, nordico)",  // 172
    "Elenco file:",  // 173
    "Mostra i file nascosti e __MACOSX",  // 174
    "Ripristina gli attributi dei file Mac da __MACOSX e dai file ._",  // 175
    "Aggiungi file…",  // 176
    "Rinomina…",  // 177
    "Elimina",  // 178
    "Aggiungi",  // 179
    "Aggiungi",  // 180
    "«{name}» è già in questa cartella dell’archivio. Sostituirlo?",  // 181
    "{n} elementi sono già in questa cartella dell’archivio. Sostituirli?",  // 182
    "I file con lo stesso nome vengono sostituiti. Le cartelle vengono unite a quelle già presenti.",  // 183
    "Eliminare «{name}» dall’archivio?",  // 184
    "Eliminare {n} elementi dall’archivio?",  // 185
    "L’operazione non può essere annullata.",  // 186
    "Rinomina «{name}»",  // 187
    "Rinomina",  // 188
    "«{name}» è già in questa cartella.",  // 189
    "Aggiunta all’archivio",  // 190
    "Eliminazione dall’archivio",  // 191
    "Rinomina in corso",  // 192
    "Impossibile modificare l’archivio.",  // 193
    "Annullato. L’archivio non è stato modificato.",  // 194
    "Estrai archivi…",  // 195
    "Scegli gli archivi da estrarre. Ognuno viene estratto accanto a sé stesso.",  // 196
    "Estrazione di {n} archivi",  // 197
    "Archivio {i} di {n}: {name}",  // 198
    "Estratti {n} archivi ({size}) in {secs}.",  // 199
    "Estratti {ok} archivi su {n}.",  // 200
    "Estrazione annullata. Estratti {ok} archivi su {n}.",  // 201
    "Estratti:",  // 202
    "Non estratti:",  // 203
    "{n} elementi esclusi",  // 204
    "Nessuna password inserita.",  // 205
    "Non avviato.",  // 206
    "«{name}» è protetto da password.",  // 207
    "Password errata per «{name}». Riprova.",  // 208
    "Inserisci la password o salta questo archivio. Gli altri archivi vengono estratti comunque.",  // 209
    "Lingua:",  // 210
    "Come il sistema",  // 211
    "Ombix mostrerà la nuova lingua dopo il riavvio.",  // 212
    "Le finestre degli archivi aperte si chiudono al riavvio di Ombix.",  // 213
    "Riavvia ora",  // 214
    "Più tardi",  // 215
    "Verifica annullata.",  // 216
}};

}  // namespace ombix::app::l10n
