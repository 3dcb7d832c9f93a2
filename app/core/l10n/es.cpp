// Spanish: every message of the catalogue, in catalogue order, with the
// English placeholders. Typography: quotation marks «…», opening ¿ in
// questions.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Provides the Spanish interface texts as a constant table whose entries, 0 to 216, stand in the
// same order as those of kEnglish, kDanish and kGerman. A reader of the table needs only a
// position, so switching language changes the table and not the position: entry 95 is Crear here
// and Create in English. Templates carry the same names in braces as the English ones, but the
// sentence around them is free. Entry 133 begins with Falta and has {name} second, where English
// starts with the name. Values must therefore be matched by name, not by where they stand in the
// sentence.
extern const Messages kSpanish = {{
    "Acerca de Ombix",  // 0
    "Preferencias…",  // 1
    "Servicios",  // 2
    "Ocultar Ombix",  // 3
    "Ocultar otros",  // 4
    "Mostrar todo",  // 5
    "Salir de Ombix",  // 6
    "Archivo",  // 7
    "Abrir…",  // 8
    "Cerrar",  // 9
    "Extraer…",  // 10
    "Extraer aquí",  // 11
    "Nuevo archivo comprimido…",  // 12
    "Probar",  // 13
    "Información",  // 14
    "Edición",  // 15
    "Deshacer",  // 16
    "Rehacer",  // 17
    "Cortar",  // 18
    "Copiar",  // 19
    "Pegar",  // 20
    "Seleccionar todo",  // 21
    "Ver",  // 22
    "Mostrar barra de herramientas",  // 23
    "Personalizar barra de herramientas…",  // 24
    "Pantalla completa",  // 25
    "Ventana",  // 26
    "Minimizar",  // 27
    "Zoom",  // 28
    "Traer todo al frente",  // 29
    "Ayuda",  // 30
    "Suelte aquí un archivo comprimido",  // 31
    "Abrir…",  // 32
    "Elija un archivo comprimido para abrirlo",  // 33
    "Ombix",  // 34
    "Abrir",  // 35
    "Extraer",  // 36
    "Nuevo archivo comprimido",  // 37
    "Nombre",  // 38
    "Tamaño",  // 39
    "Comprimido",  // 40
    "Tipo",  // 41
    "Modificado",  // 42
    "Buscar en el archivo comprimido",  // 43
    "Ombix no puede abrir este archivo.",  // 44
    "Contraseña incorrecta. Inténtelo de nuevo.",  // 45
    "Este archivo comprimido está protegido con contraseña.",  // 46
    "Introduzca la contraseña para ver su contenido.",  // 47
    "Aceptar",  // 48
    "Cancelar",  // 49
    "Resultados de la búsqueda",  // 50
    "elementos",  // 51
    "seleccionados",  // 52
    "entradas leídas",  // 53
    "Documento",  // 54
    "Carpeta contenedora",  // 55
    "Atrás",  // 56
    "Adelante",  // 57
    "Abrir",  // 58
    "Vista rápida",  // 59
    "Probando",  // 60
    "No se han encontrado errores: {n} elementos probados en {secs}.",  // 61
    "El archivo comprimido está dañado.",  // 62
    "Información",  // 63
    "Archivo",  // 64
    "Ubicación",  // 65
    "Formato",  // 66
    "Archivos",  // 67
    "Carpetas",  // 68
    "Tamaño",  // 69
    "Comprimido",  // 70
    "Proporción",  // 71
    "Cifrado",  // 72
    "Archivo comprimido",  // 73
    "Archivos comprimidos",  // 74
    "{size} en {n} partes",  // 75
    "Modificado",  // 76
    "Selección",  // 77
    "Sí",  // 78
    "No",  // 79
    "Rápida",  // 80
    "Normal",  // 81
    "Máxima",  // 82
    "Elegir",  // 83
    "Cambiar…",  // 84
    "Omitir archivos del Finder (.DS_Store)",  // 85
    "Contando archivos…",  // 86
    "{n} archivos, {size}",  // 87
    "Nombre:",  // 88
    "Ubicación:",  // 89
    "Formato:",  // 90
    "Compresión:",  // 91
    "Contraseña:",  // 92
    "Repetir:",  // 93
    "Nuevo archivo comprimido",  // 94
    "Crear",  // 95
    "Las contraseñas no coinciden.",  // 96
    "Para usar una contraseña se necesita el formato ZIP.",  // 97
    "Introduzca un nombre sin «/».",  // 98
    "Dividir:",  // 99
    "No dividir",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Otro tamaño…",  // 104
    "p. ej., 250 MB",  // 105
    "Introduzca un tamaño de volumen, como 250 MB o 1,5 GB.",  // 106
    "Se dividirá en {n} volúmenes.",  // 107
    "Creando {name}",  // 108
    "Listo: {in} → {out} ({ratio}\u00A0%) en {secs}.",  // 109
    "Algunos archivos no se han podido leer y se han omitido:",  // 110
    "Cancelado. No se ha escrito nada.",  // 111
    "No se ha podido crear el archivo comprimido",  // 112
    "Extraer {n} elementos…",  // 113
    "Extrayendo",  // 114
    "de",  // 115
    "Cancelar",  // 116
    "Extraer",  // 117
    "En una carpeta con el nombre del archivo comprimido",  // 118
    "Reemplazar",  // 119
    "Omitir",  // 120
    "Conservar ambos",  // 121
    "Aplicar a todos",  // 122
    "«{name}» ya existe.",  // 123
    "¿Reemplazarlo, omitirlo o conservar ambos?",  // 124
    "Se han extraído {n} elementos ({size}) en {secs}.",  // 125
    "Algunos elementos no se han extraído:",  // 126
    "La extracción ha fallado.",  // 127
    "Extracción cancelada.",  // 128
    "Extrayendo {name}",  // 129
    "Historial de cambios…",  // 130
    "Historial de cambios",  // 131
    "Copyright © 2026 los desarrolladores de Ombix.",  // 132
    "Falta {name} en esta copia de Ombix.",  // 133
    "Acerca de Ombix",  // 134
    "Apoyar a Ombix con un donativo…",  // 135
    "Versión {v} (compilación {b})",  // 136
    "Un gestor de archivos comprimidos rápido y ligero para Linux.",  // 137
    "Los archivos RAR se leen con los decodificadores propios de Ombix.",  // 138
    "Licencias de terceros…",  // 139
    "Licencias de terceros",  // 140
    "Se necesita una contraseña.",  // 141
    "La contraseña es incorrecta.",  // 142
    "Ombix no puede leer este archivo o el método con el que se comprimió.",  // 143
    "El archivo comprimido está dañado o incompleto.",  // 144
    "Cancelado.",  // 145
    "Falta una parte del archivo comprimido: {name}",  // 146
    "Un elemento se habría escrito fuera de la carpeta de destino, así que se ha detenido: {name}",  // 147
    "No se ha encontrado el archivo.",  // 148
    "Ombix no tiene permiso para usar este archivo.",  // 149
    "El disco está lleno.",  // 150
    "No se ha podido leer o escribir el archivo.",  // 151
    "Filtrar",  // 152
    "Preferencias",  // 153
    "Extraer aquí:",  // 154
    "Carpeta nueva para varios elementos",  // 155
    "Siempre en una carpeta nueva",  // 156
    "Nunca en una carpeta nueva",  // 157
    "«Extraer…» empieza en:",  // 158
    "La última carpeta usada",  // 159
    "La carpeta del archivo comprimido",  // 160
    "Una carpeta fija…",  // 161
    "Elegir",  // 162
    "Después de extraer:",  // 163
    "Mostrar en el gestor de archivos",  // 164
    "Cerrar la ventana del archivo comprimido",  // 165
    "Después de crear:",  // 166
    "Archivos comprimidos nuevos:",  // 167
    "Nombres de archivo ZIP antiguos:",  // 168
    "Automático",  // 169
    "CP437 (DOS, EE.\u00A0UU.)",  // 170
    "CP850 (DOS, Europa occidental)",  // 171
    "CP865 (DOS, nórdico)",  // 172
    "Lista de archivos:",  // 173
    "Mostrar archivos ocultos y __MACOSX",  // 174
    "Restaurar atributos de archivo de Mac desde __MACOSX y archivos ._",  // 175
    "Añadir archivos…",  // 176
    "Renombrar…",  // 177
    "Eliminar",  // 178
    "Añadir",  // 179
    "Añadir",  // 180
    "«{name}» ya está en esta carpeta del archivo comprimido. ¿Reemplazarlo?",  // 181
    "{n} elementos ya están en esta carpeta del archivo comprimido. ¿Reemplazarlos?",  // 182
    "Los archivos con el mismo nombre se reemplazan. Las carpetas se combinan con las que ya existen.",  // 183
    "¿Eliminar «{name}» del archivo comprimido?",  // 184
    "¿Eliminar {n} elementos del archivo comprimido?",  // 185
    "Esta acción no se puede deshacer.",  // 186
    "Renombrar «{name}»",  // 187
    "Renombrar",  // 188
    "«{name}» ya está en esta carpeta.",  // 189
    "Añadiendo al archivo comprimido",  // 190
    "Eliminando del archivo comprimido",  // 191
    "Renombrando",  // 192
    "No se ha podido modificar el archivo comprimido.",  // 193
    "Cancelado. El archivo comprimido no ha cambiado.",  // 194
    "Extraer archivos comprimidos…",  // 195
    "Elija los archivos comprimidos que quiere extraer. Cada uno se extrae junto a sí mismo.",  // 196
    "Extrayendo {n} archivos comprimidos",  // 197
    "Archivo {i} de {n}: {name}",  // 198
    "Se han extraído {n} archivos comprimidos ({size}) en {secs}.",  // 199
    "Se han extraído {ok} de {n} archivos comprimidos.",  // 200
    "Extracción cancelada. Se han extraído {ok} de {n} archivos comprimidos.",  // 201
    "Extraídos:",  // 202
    "No extraídos:",  // 203
    "{n} elementos omitidos",  // 204
    "No se ha indicado ninguna contraseña.",  // 205
    "No iniciado.",  // 206
    "«{name}» está protegido con contraseña.",  // 207
    "Contraseña incorrecta para «{name}». Inténtelo de nuevo.",  // 208
    "Introduzca su contraseña u omita este archivo comprimido. Los demás se extraen en cualquier caso.",  // 209
    "Idioma:",  // 210
    "Igual que el sistema",  // 211
    "Ombix mostrará el nuevo idioma tras reiniciarse.",  // 212
    "Las ventanas de archivos comprimidos abiertas se cerrarán al reiniciar Ombix.",  // 213
    "Reiniciar ahora",  // 214
    "Más tarde",  // 215
    "Prueba cancelada.",  // 216
}};

}  // namespace ombix::app::l10n
