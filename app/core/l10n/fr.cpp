// French: every message of the catalogue, in catalogue order, with the English
// placeholders. Typography: guillemets with no-break spaces inside, a no-break
// space before : ; ? ! and %.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Holds the French wording for the same 217 positions as the Finnish and Italian tables, as
// constant data with no logic of its own. Short labels come first in the menu entries, and later
// entries mix labels, questions, progress lines and error sentences, some of them templates with
// names in braces. Grammar and spacing are settled inside each string, so code that fills in a
// template has only values to supply. Reordering words within an entry is harmless, but reordering
// entries changes which text a given number yields.
extern const Messages kFrench = {{
    "À propos d’Ombix",  // 0
    "Paramètres…",  // 1
    "Services",  // 2
    "Masquer Ombix",  // 3
    "Masquer les autres",  // 4
    "Tout afficher",  // 5
    "Quitter Ombix",  // 6
    "Fichier",  // 7
    "Ouvrir…",  // 8
    "Fermer",  // 9
    "Extraire…",  // 10
    "Extraire ici",  // 11
    "Nouvelle archive…",  // 12
    "Tester",  // 13
    "Informations",  // 14
    "Édition",  // 15
    "Annuler",  // 16
    "Rétablir",  // 17
    "Couper",  // 18
    "Copier",  // 19
    "Coller",  // 20
    "Tout sélectionner",  // 21
    "Affichage",  // 22
    "Afficher la barre d’outils",  // 23
    "Personnaliser la barre d’outils…",  // 24
    "Passer en plein écran",  // 25
    "Fenêtre",  // 26
    "Réduire",  // 27
    "Zoom",  // 28
    "Tout ramener au premier plan",  // 29
    "Aide",  // 30
    "Déposez une archive ici",  // 31
    "Ouvrir…",  // 32
    "Choisissez une archive à ouvrir",  // 33
    "Ombix",  // 34
    "Ouvrir",  // 35
    "Extraire",  // 36
    "Nouvelle archive",  // 37
    "Nom",  // 38
    "Taille",  // 39
    "Compressé",  // 40
    "Type",  // 41
    "Modifié",  // 42
    "Rechercher dans l’archive",  // 43
    "Ombix ne peut pas ouvrir ce fichier.",  // 44
    "Mot de passe incorrect. Réessayez.",  // 45
    "Cette archive est protégée par un mot de passe.",  // 46
    "Saisissez le mot de passe pour voir son contenu.",  // 47
    "OK",  // 48
    "Annuler",  // 49
    "Résultats de la recherche",  // 50
    "éléments",  // 51
    "sélectionnés",  // 52
    "entrées lues",  // 53
    "Document",  // 54
    "Dossier parent",  // 55
    "Précédent",  // 56
    "Suivant",  // 57
    "Ouvrir",  // 58
    "Coup d’œil",  // 59
    "Test en cours",  // 60
    "Aucune erreur trouvée\u00A0: {n} éléments testés en {secs}.",  // 61
    "L’archive est endommagée.",  // 62
    "Informations",  // 63
    "Fichier",  // 64
    "Emplacement",  // 65
    "Format",  // 66
    "Fichiers",  // 67
    "Dossiers",  // 68
    "Taille",  // 69
    "Compressé",  // 70
    "Taux",  // 71
    "Chiffré",  // 72
    "Fichier d’archive",  // 73
    "Fichiers d’archive",  // 74
    "{size} en {n} parties",  // 75
    "Modifié",  // 76
    "Sélection",  // 77
    "Oui",  // 78
    "Non",  // 79
    "Rapide",  // 80
    "Normale",  // 81
    "Maximale",  // 82
    "Choisir",  // 83
    "Modifier…",  // 84
    "Exclure les fichiers du Finder (.DS_Store)",  // 85
    "Comptage des fichiers…",  // 86
    "{n} fichiers, {size}",  // 87
    "Nom\u00A0:",  // 88
    "Emplacement\u00A0:",  // 89
    "Format\u00A0:",  // 90
    "Compression\u00A0:",  // 91
    "Mot de passe\u00A0:",  // 92
    "Confirmation\u00A0:",  // 93
    "Nouvelle archive",  // 94
    "Créer",  // 95
    "Les mots de passe ne sont pas identiques.",  // 96
    "Un mot de passe nécessite le format ZIP.",  // 97
    "Saisissez un nom sans «\u00A0/\u00A0».",  // 98
    "Découpage\u00A0:",  // 99
    "Ne pas découper",  // 100
    "700 Mo (CD)",  // 101
    "4,7 Go (DVD)",  // 102
    "4 Go − 1 octet (FAT32)",  // 103
    "Autre taille…",  // 104
    "p.\u00A0ex. 250 Mo",  // 105
    "Saisissez une taille de volume, par exemple 250 Mo ou 1,5 Go.",  // 106
    "Découpage en {n} volumes.",  // 107
    "Création de {name}",  // 108
    "Terminé\u00A0: {in} → {out} ({ratio}\u00A0%) en {secs}.",  // 109
    "Certains fichiers n’ont pas pu être lus et ont été exclus\u00A0:",  // 110
    "Annulé. Rien n’a été écrit.",  // 111
    "Impossible de créer l’archive",  // 112
    "Extraire {n} éléments…",  // 113
    "Extraction",  // 114
    "sur",  // 115
    "Annuler",  // 116
    "Extraire",  // 117
    "Dans un dossier portant le nom de l’archive",  // 118
    "Remplacer",  // 119
    "Ignorer",  // 120
    "Garder les deux",  // 121
    "Appliquer à tous",  // 122
    "«\u00A0{name}\u00A0» existe déjà.",  // 123
    "Le remplacer, l’ignorer ou garder les deux\u00A0?",  // 124
    "{n} éléments extraits ({size}) en {secs}.",  // 125
    "Certains éléments n’ont pas été extraits\u00A0:",  // 126
    "L’extraction a échoué.",  // 127
    "Extraction annulée.",  // 128
    "Extraction de {name}",  // 129
    "Historique des versions…",  // 130
    "Historique des versions",  // 131
    "Copyright © 2026 les développeurs d’Ombix.",  // 132
    "{name} est absent de cette copie d’Ombix.",  // 133
    "À propos d’Ombix",  // 134
    "Soutenir Ombix par un don…",  // 135
    "Version {v} (build {b})",  // 136
    "Un gestionnaire d’archives rapide et léger pour Linux.",  // 137
    "Les archives RAR sont lues avec les décodeurs propres à Ombix.",  // 138
    "Licences tierces…",  // 139
    "Licences tierces",  // 140
    "Un mot de passe est requis.",  // 141
    "Le mot de passe est incorrect.",  // 142
    "Ombix ne peut pas lire ce fichier ou la méthode avec laquelle il a été compressé.",  // 143
    "L’archive est endommagée ou incomplète.",  // 144
    "Annulé.",  // 145
    "Une partie de l’archive est manquante\u00A0: {name}",  // 146
    "Un élément aurait été écrit hors du dossier de destination\u00A0; il a donc été arrêté\u00A0: {name}",  // 147
    "Le fichier est introuvable.",  // 148
    "Ombix n’a pas l’autorisation d’utiliser ce fichier.",  // 149
    "Le disque est plein.",  // 150
    "Le fichier n’a pas pu être lu ou écrit.",  // 151
    "Filtrer",  // 152
    "Paramètres",  // 153
    "Extraire ici\u00A0:",  // 154
    "Nouveau dossier pour plusieurs éléments",  // 155
    "Toujours dans un nouveau dossier",  // 156
    "Jamais dans un nouveau dossier",  // 157
    "«\u00A0Extraire…\u00A0» commence dans\u00A0:",  // 158
    "Le dernier dossier utilisé",  // 159
    "Le dossier de l’archive",  // 160
    "Un dossier fixe…",  // 161
    "Choisir",  // 162
    "Après l’extraction\u00A0:",  // 163
    "Afficher dans le gestionnaire de fichiers",  // 164
    "Fermer la fenêtre de l’archive",  // 165
    "Après la création\u00A0:",  // 166
    "Nouvelles archives\u00A0:",  // 167
    "Anciens noms de fichiers ZIP\u00A0:",  // 168
    "Automatique",  // 169
    "CP437 (DOS, États-Unis)",  // 170
    "CP850 (DOS, Europe de l’Ouest)",  // 171
    "CP865 (DOS, nordique)",  // 172
    "Liste des fichiers\u00A0:",  // 173
    "Afficher les fichiers cachés et __MACOSX",  // 174
    "Restaurer les attributs de fichiers Mac depuis __MACOSX et les fichiers ._",  // 175
    "Ajouter des fichiers…",  // 176
    "Renommer…",  // 177
    "Supprimer",  // 178
    "Ajouter",  // 179
    "Ajouter",  // 180
    "«\u00A0{name}\u00A0» se trouve déjà dans ce dossier de l’archive. Le remplacer\u00A0?",  // 181
    "{n} éléments se trouvent déjà dans ce dossier de l’archive. Les remplacer\u00A0?",  // 182
    "Les fichiers de même nom sont remplacés. Les dossiers sont fusionnés avec ceux déjà présents.",  // 183
    "Supprimer «\u00A0{name}\u00A0» de l’archive\u00A0?",  // 184
    "Supprimer {n} éléments de l’archive\u00A0?",  // 185
    "Cette action est irréversible.",  // 186
    "Renommer «\u00A0{name}\u00A0»",  // 187
    "Renommer",  // 188
    "«\u00A0{name}\u00A0» se trouve déjà dans ce dossier.",  // 189
    "Ajout à l’archive",  // 190
    "Suppression dans l’archive",  // 191
    "Renommage",  // 192
    "L’archive n’a pas pu être modifiée.",  // 193
    "Annulé. L’archive n’a pas été modifiée.",  // 194
    "Extraire des archives…",  // 195
    "Choisissez les archives à extraire. Chacune est extraite à côté d’elle-même.",  // 196
    "Extraction de {n} archives",  // 197
    "Archive {i} sur {n}\u00A0: {name}",  // 198
    "{n} archives extraites ({size}) en {secs}.",  // 199
    "{ok} archives sur {n} ont été extraites.",  // 200
    "Extraction annulée. {ok} archives sur {n} ont été extraites.",  // 201
    "Extraites\u00A0:",  // 202
    "Non extraites\u00A0:",  // 203
    "{n} éléments exclus",  // 204
    "Aucun mot de passe saisi.",  // 205
    "Non commencée.",  // 206
    "«\u00A0{name}\u00A0» est protégée par un mot de passe.",  // 207
    "Mot de passe incorrect pour «\u00A0{name}\u00A0». Réessayez.",  // 208
    "Saisissez son mot de passe ou ignorez cette archive. Les autres archives sont extraites dans tous les cas.",  // 209
    "Langue\u00A0:",  // 210
    "Identique au système",  // 211
    "Ombix affichera la nouvelle langue après un redémarrage.",  // 212
    "Les fenêtres d’archive ouvertes se fermeront au redémarrage d’Ombix.",  // 213
    "Redémarrer maintenant",  // 214
    "Plus tard",  // 215
    "Test annulé.",  // 216
}};

}  // namespace ombix::app::l10n
