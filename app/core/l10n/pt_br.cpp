// Portuguese (Brazil): every message of the catalogue, in catalogue order,
// with the English placeholders. Typography: quotation marks “…”.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

extern const Messages kPortugueseBrazil = {{
    "Sobre o Ombix",  // 0
    "Configurações…",  // 1
    "Serviços",  // 2
    "Ocultar Ombix",  // 3
    "Ocultar outros",  // 4
    "Mostrar tudo",  // 5
    "Sair do Ombix",  // 6
    "Arquivo",  // 7
    "Abrir…",  // 8
    "Fechar",  // 9
    "Extrair…",  // 10
    "Extrair aqui",  // 11
    "Novo arquivo compactado…",  // 12
    "Testar",  // 13
    "Informações",  // 14
    "Editar",  // 15
    "Desfazer",  // 16
    "Refazer",  // 17
    "Recortar",  // 18
    "Copiar",  // 19
    "Colar",  // 20
    "Selecionar tudo",  // 21
    "Exibir",  // 22
    "Mostrar barra de ferramentas",  // 23
    "Personalizar barra de ferramentas…",  // 24
    "Entrar em tela cheia",  // 25
    "Janela",  // 26
    "Minimizar",  // 27
    "Zoom",  // 28
    "Trazer tudo para a frente",  // 29
    "Ajuda",  // 30
    "Solte um arquivo compactado aqui",  // 31
    "Abrir…",  // 32
    "Escolha um arquivo compactado para abrir",  // 33
    "Ombix",  // 34
    "Abrir",  // 35
    "Extrair",  // 36
    "Novo arquivo compactado",  // 37
    "Nome",  // 38
    "Tamanho",  // 39
    "Compactado",  // 40
    "Tipo",  // 41
    "Modificado",  // 42
    "Buscar no arquivo compactado",  // 43
    "O Ombix não consegue abrir este arquivo.",  // 44
    "Senha incorreta. Tente novamente.",  // 45
    "Este arquivo compactado está protegido por senha.",  // 46
    "Digite a senha para ver o conteúdo.",  // 47
    "OK",  // 48
    "Cancelar",  // 49
    "Resultados da busca",  // 50
    "itens",  // 51
    "selecionados",  // 52
    "entradas lidas",  // 53
    "Documento",  // 54
    "Pasta superior",  // 55
    "Voltar",  // 56
    "Avançar",  // 57
    "Abrir",  // 58
    "Visualização rápida",  // 59
    "Testando",  // 60
    "Nenhum erro encontrado: {n} itens testados em {secs}.",  // 61
    "O arquivo compactado está danificado.",  // 62
    "Informações",  // 63
    "Arquivo",  // 64
    "Local",  // 65
    "Formato",  // 66
    "Arquivos",  // 67
    "Pastas",  // 68
    "Tamanho",  // 69
    "Compactado",  // 70
    "Taxa",  // 71
    "Criptografado",  // 72
    "Arquivo compactado",  // 73
    "Arquivos compactados",  // 74
    "{size} em {n} partes",  // 75
    "Modificado",  // 76
    "Seleção",  // 77
    "Sim",  // 78
    "Não",  // 79
    "Rápida",  // 80
    "Normal",  // 81
    "Máxima",  // 82
    "Escolher",  // 83
    "Alterar…",  // 84
    "Omitir arquivos do Finder (.DS_Store)",  // 85
    "Contando arquivos…",  // 86
    "{n} arquivos, {size}",  // 87
    "Nome:",  // 88
    "Local:",  // 89
    "Formato:",  // 90
    "Compactação:",  // 91
    "Senha:",  // 92
    "Repetir:",  // 93
    "Novo arquivo compactado",  // 94
    "Criar",  // 95
    "As senhas não coincidem.",  // 96
    "Uma senha exige o formato ZIP.",  // 97
    "Digite um nome sem “/”.",  // 98
    "Dividir:",  // 99
    "Não dividir",  // 100
    "700 MB (CD)",  // 101
    "4,7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Outro tamanho…",  // 104
    "ex.: 250 MB",  // 105
    "Digite um tamanho de volume, como 250 MB ou 1,5 GB.",  // 106
    "Dividido em {n} volumes.",  // 107
    "Criando {name}",  // 108
    "Concluído: {in} → {out} ({ratio}\u00A0%) em {secs}.",  // 109
    "Alguns arquivos não puderam ser lidos e foram omitidos:",  // 110
    "Cancelado. Nada foi gravado.",  // 111
    "Não foi possível criar o arquivo compactado",  // 112
    "Extrair {n} itens…",  // 113
    "Extraindo",  // 114
    "de",  // 115
    "Cancelar",  // 116
    "Extrair",  // 117
    "Em uma pasta com o nome do arquivo compactado",  // 118
    "Substituir",  // 119
    "Ignorar",  // 120
    "Manter ambos",  // 121
    "Aplicar a todos",  // 122
    "“{name}” já existe.",  // 123
    "Substituir, ignorar ou manter ambos?",  // 124
    "{n} itens extraídos ({size}) em {secs}.",  // 125
    "Alguns itens não foram extraídos:",  // 126
    "Falha na extração.",  // 127
    "Extração cancelada.",  // 128
    "Extraindo {name}",  // 129
    "Histórico de alterações…",  // 130
    "Histórico de alterações",  // 131
    "Copyright © 2026 os desenvolvedores do Ombix.",  // 132
    "{name} está faltando nesta cópia do Ombix.",  // 133
    "Sobre o Ombix",  // 134
    "Apoie o Ombix com uma doação…",  // 135
    "Versão {v} (compilação {b})",  // 136
    "Um gerenciador de arquivos compactados rápido e leve para Linux.",  // 137
    "Arquivos RAR são lidos com os decodificadores próprios do Ombix.",  // 138
    "Licenças de terceiros…",  // 139
    "Licenças de terceiros",  // 140
    "É necessária uma senha.",  // 141
    "A senha está incorreta.",  // 142
    "O Ombix não consegue ler este arquivo ou o método com que ele foi compactado.",  // 143
    "O arquivo compactado está danificado ou incompleto.",  // 144
    "Cancelado.",  // 145
    "Falta uma parte do arquivo compactado: {name}",  // 146
    "Um item seria gravado fora da pasta de destino e por isso foi interrompido: {name}",  // 147
    "O arquivo não foi encontrado.",  // 148
    "O Ombix não tem permissão para usar este arquivo.",  // 149
    "O disco está cheio.",  // 150
    "Não foi possível ler ou gravar o arquivo.",  // 151
    "Filtrar",  // 152
    "Configurações",  // 153
    "Extrair aqui:",  // 154
    "Nova pasta para vários itens",  // 155
    "Sempre em uma nova pasta",  // 156
    "Nunca em uma nova pasta",  // 157
    "“Extrair…” começa em:",  // 158
    "A última pasta usada",  // 159
    "A pasta do arquivo compactado",  // 160
    "Uma pasta fixa…",  // 161
    "Escolher",  // 162
    "Após extrair:",  // 163
    "Mostrar no gerenciador de arquivos",  // 164
    "Fechar a janela do arquivo compactado",  // 165
    "Após criar:",  // 166
    "Novos arquivos compactados:",  // 167
    "Nomes de arquivo ZIP antigos:",  // 168
    "Automática",  // 169
    "CP437 (DOS, EUA)",  // 170
    "CP850 (DOS, Europa Ocidental)",  // 171
    "CP865 (DOS, nórdico)",  // 172
    "Lista de arquivos:",  // 173
    "Mostrar arquivos ocultos e __MACOSX",  // 174
    "Restaurar atributos de arquivos do Mac a partir de __MACOSX e de arquivos ._",  // 175
    "Adicionar arquivos…",  // 176
    "Renomear…",  // 177
    "Apagar",  // 178
    "Adicionar",  // 179
    "Adicionar",  // 180
    "“{name}” já está nesta pasta do arquivo compactado. Substituir?",  // 181
    "{n} itens já estão nesta pasta do arquivo compactado. Substituí-los?",  // 182
    "Arquivos com o mesmo nome são substituídos. Pastas são mescladas com as já existentes.",  // 183
    "Apagar “{name}” do arquivo compactado?",  // 184
    "Apagar {n} itens do arquivo compactado?",  // 185
    "Esta ação não pode ser desfeita.",  // 186
    "Renomear “{name}”",  // 187
    "Renomear",  // 188
    "“{name}” já está nesta pasta.",  // 189
    "Adicionando ao arquivo compactado",  // 190
    "Apagando do arquivo compactado",  // 191
    "Renomeando",  // 192
    "Não foi possível alterar o arquivo compactado.",  // 193
    "Cancelado. O arquivo compactado não foi alterado.",  // 194
    "Extrair arquivos compactados…",  // 195
    "Escolha os arquivos compactados a extrair. Cada um é extraído ao lado de si mesmo.",  // 196
    "Extraindo {n} arquivos compactados",  // 197
    "Arquivo {i} de {n}: {name}",  // 198
    "{n} arquivos compactados extraídos ({size}) em {secs}.",  // 199
    "{ok} de {n} arquivos compactados foram extraídos.",  // 200
    "Extração cancelada. {ok} de {n} arquivos compactados foram extraídos.",  // 201
    "Extraídos:",  // 202
    "Não extraídos:",  // 203
    "{n} itens omitidos",  // 204
    "Nenhuma senha informada.",  // 205
    "Não iniciado.",  // 206
    "“{name}” está protegido por senha.",  // 207
    "Senha incorreta para “{name}”. Tente novamente.",  // 208
    "Digite a senha ou ignore este arquivo compactado. Os outros serão extraídos de qualquer forma.",  // 209
    "Idioma:",  // 210
    "Igual ao sistema",  // 211
    "O Ombix mostrará o novo idioma após reiniciar.",  // 212
    "As janelas de arquivos compactados abertas serão fechadas quando o Ombix reiniciar.",  // 213
    "Reiniciar agora",  // 214
    "Mais tarde",  // 215
    "Teste cancelado.",  // 216
}};

}  // namespace ombix::app::l10n
