<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>CentralLink</name>
    <message>
        <source>the server setting cannot be read: %1</source>
        <translation>无法读取服务器设置：%1</translation>
    </message>
    <message>
        <source>the server setting holds a password, which is not used; keep it in ~/.pgpass, the file PGPASSFILE names, or a service file</source>
        <translation>服务器设置中含有密码，该密码不会被使用；请把密码放在 ~/.pgpass，PGPASSFILE 指定的文件，或服务文件中</translation>
    </message>
    <message>
        <source>no station name: set station in [central]</source>
        <translation>没有工位名称：请在 [central] 中设置 station</translation>
    </message>
    <message>
        <source>the server rolled the batch back</source>
        <translation>服务器回滚了这批记录</translation>
    </message>
    <message>
        <source>the outbox in record.db cannot be made: %1</source>
        <translation>无法在 record.db 中建立发件箱：%1</translation>
    </message>
    <message>
        <source>Server not used: %1</source>
        <translation>不使用服务器：%1</translation>
    </message>
    <message>
        <source>Server: connecting</source>
        <translation>服务器：正在连接</translation>
    </message>
    <message>
        <source>Server: sending</source>
        <translation>服务器：正在发送</translation>
    </message>
    <message>
        <source>Server: up to date</source>
        <translation>服务器：已同步</translation>
    </message>
    <message>
        <source>Server unreachable: %1 (retrying)</source>
        <translation>无法连接服务器：%1（自动重试）</translation>
    </message>
    <message>
        <source>Server refused the rows: %1 (retrying)</source>
        <translation>服务器拒绝了记录：%1（自动重试）</translation>
    </message>
    <message numerus="yes">
        <source>%n row(s) waiting</source>
        <translation>
            <numerusform>%n 条记录等待发送</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n value(s) sent empty (not valid for their column)</source>
        <translation>
            <numerusform>%n 个值以空值发送（不符合其列的类型）</numerusform>
        </translation>
    </message>
    <message>
        <source>the connection to the server was lost</source>
        <translation>与服务器的连接已断开</translation>
    </message>
    <message>
        <source>out of memory</source>
        <translation>内存不足</translation>
    </message>
    <message>
        <source>no answer from the server within %1 s</source>
        <translation>服务器 %1 秒内没有应答</translation>
    </message>
    <message>
        <source>the server stopped answering</source>
        <translation>服务器停止应答</translation>
    </message>
    <message>
        <source>not connected</source>
        <translation>未连接</translation>
    </message>
    <message>
        <source>the server setting cannot be read: %1. An older version of the program rewrote this conninfo line of tarnwick.ini in quoted pieces: write it again as one line, as README shows</source>
        <translation>无法读取服务器设置：%1。旧版本的程序曾把 tarnwick.ini 中的这一行 conninfo 改写成带引号的几段：请按 README 所示重新写成一行</translation>
    </message>
    <message>
        <source>the database is missing on the server (dropped, or being restored?): %1</source>
        <translation>服务器上没有该数据库（已删除，或正在恢复？）：%1</translation>
    </message>
    <message>
        <source>table station_records is missing on the server (being restored?)</source>
        <translation>服务器上没有表 station_records（正在恢复？）</translation>
    </message>
    <message>
        <source>server is read-only (a standby, or default_transaction_read_only)</source>
        <translation>服务器只读（备用服务器，或 default_transaction_read_only）</translation>
    </message>
    <message>
        <source>server is a read-only standby: add target_session_attrs=read-write</source>
        <translation>服务器是只读的备用服务器：请加上 target_session_attrs=read-write</translation>
    </message>
    <message>
        <source>the server&apos;s disk is full: %1</source>
        <translation>服务器的磁盘已满：%1</translation>
    </message>
    <message>
        <source>table station_records is missing on the server and this login may not create it (being restored?)</source>
        <translation>服务器上没有表 station_records，且此登录用户无权创建（正在恢复？）</translation>
    </message>
    <message>
        <source>Server out of service: %1 (retrying)</source>
        <translation>服务器暂停服务：%1（自动重试）</translation>
    </message>
    <message>
        <source>Server: commit waiting %1 s (synchronous standby missing?)</source>
        <translation>服务器：提交已等待 %1 秒（缺少同步备用服务器？）</translation>
    </message>
    <message numerus="yes">
        <source>Server: %n record(s) not confirmed by a standby (synchronous standby missing?)</source>
        <translation>
            <numerusform>服务器：%n 条记录未经备用服务器确认（缺少同步备用服务器？）</numerusform>
        </translation>
    </message>
    <message>
        <source>no answer from the server within %1 s; the statement was cancelled</source>
        <translation>服务器在 %1 秒内没有应答；该语句已取消</translation>
    </message>
    <message numerus="yes">
        <source>Server lost %n record(s) already sent; sending them again</source>
        <translation>
            <numerusform>服务器丢失了 %n 条已发送的记录；正在重新发送</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) the server lost were deleted here and cannot be sent again</source>
        <translation>
            <numerusform>服务器丢失的 %n 条记录已在本机删除，无法重新发送</numerusform>
        </translation>
    </message>
    <message>
        <source>this server is an old primary (timeline %1; rows were last written on timeline %2 of the same cluster, after a failover): not written to; if it was restored from a backup on purpose, see README: restore</source>
        <translation>此服务器是旧的主服务器（时间线 %1；记录最后写入的是同一集群的时间线 %2，其间发生过故障切换）：不向其写入；如果它是有意从备份恢复的，见 README：restore</translation>
    </message>
    <message>
        <source>no server setting (conninfo in [central]), though this store&apos;s records were forwarded before</source>
        <translation>没有服务器设置（[central] 中的 conninfo），而此存储的记录以前曾转发过</translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting for a usable server setting</source>
        <translation>
            <numerusform>%n 条记录等待可用的服务器设置</numerusform>
        </translation>
    </message>
    <message>
        <source>Server not used: the setting is not usable</source>
        <translation>不使用服务器：服务器设置不可用</translation>
    </message>
    <message>
        <source>Server unreachable (retrying)</source>
        <translation>无法连接服务器（自动重试）</translation>
    </message>
    <message>
        <source>Server refused the login (retrying)</source>
        <translation>服务器拒绝登录（自动重试）</translation>
    </message>
    <message>
        <source>Server: TLS failed (retrying)</source>
        <translation>服务器：TLS 加密连接失败（自动重试）</translation>
    </message>
    <message>
        <source>Server has no free connection (retrying)</source>
        <translation>服务器没有空闲连接（自动重试）</translation>
    </message>
    <message>
        <source>Server refused the rows (retrying)</source>
        <translation>服务器拒绝了记录（自动重试）</translation>
    </message>
    <message>
        <source>Server is a read-only standby (retrying)</source>
        <translation>服务器是只读的备用服务器（自动重试）</translation>
    </message>
    <message>
        <source>Server: database missing (retrying)</source>
        <translation>服务器：数据库不存在（自动重试）</translation>
    </message>
    <message>
        <source>Server: table missing (retrying)</source>
        <translation>服务器：数据表不存在（自动重试）</translation>
    </message>
    <message>
        <source>Server: disk full (retrying)</source>
        <translation>服务器：磁盘已满（自动重试）</translation>
    </message>
    <message>
        <source>Server is an old primary: not written to (see README: restore)</source>
        <translation>服务器是旧的主服务器：不向其写入（见 README：restore）</translation>
    </message>
    <message>
        <source>Server out of service (retrying)</source>
        <translation>服务器暂停服务（自动重试）</translation>
    </message>
    <message>
        <source>Server: this login may not write station %1</source>
        <translation>服务器：此登录不能写入工位 %1</translation>
    </message>
    <message>
        <source>station_logins does not let this login write station %1 (see README: INSERT INTO station_logins)</source>
        <translation>station_logins 不允许此登录写入工位 %1（见 README：INSERT INTO station_logins）</translation>
    </message>
    <message>
        <source>the month of these records is still to be made on the server, which waits for the table&apos;s readers: %1</source>
        <translation>这些记录所在的月份还需在服务器上建立，正在等待该表的读取者：%1</translation>
    </message>
    <message>
        <source>Server: a new month waits for the readers (retrying)</source>
        <translation>服务器：新月份正在等待读取者（自动重试）</translation>
    </message>
</context>
<context>
    <name>ExportCommand</name>
    <message>
        <source>unknown option %1.</source>
        <translation>未知选项 %1。</translation>
    </message>
    <message>
        <source>unexpected argument %1.</source>
        <translation>多余的参数 %1。</translation>
    </message>
    <message>
        <source>--export needs the name of the file to write, ending in .xlsx or .csv.</source>
        <translation>--export 需要写入的文件名，以 .xlsx 或 .csv 结尾。</translation>
    </message>
    <message>
        <source>cannot export to %1: the file name must end in .xlsx or .csv.</source>
        <translation>无法导出到 %1：文件名必须以 .xlsx 或 .csv 结尾。</translation>
    </message>
    <message>
        <source>there is no database %1, so there is nothing to export. The records are kept beside the program: run the copy of the program that received them.</source>
        <translation>数据库 %1 不存在，没有可导出的记录。记录保存在程序所在的文件夹中：请运行接收这些记录的那一份程序。</translation>
    </message>
    <message>
        <source>--%1 needs a date, or a date and time: yyyy-mm-dd, yyyy-mm-ddThh:mm or yyyy-mm-ddThh:mm:ss.</source>
        <translation>--%1 需要一个日期，或日期和时间：yyyy-mm-dd，yyyy-mm-ddThh:mm 或 yyyy-mm-ddThh:mm:ss。</translation>
    </message>
    <message>
        <source>Usage: %1 [--export FILE [--from TIME] [--to TIME] | --help]

Without these options %1 opens its window: it receives the test records
that the MX5310 instrument sends over the serial line, stores them in %2
in the program&apos;s folder and shows them in a grid. Any other argument is
left to Qt, such as -platform or -style.

Options:
  --export FILE  Write the records of %2 in the program&apos;s folder to FILE
                 and exit without opening the window. FILE must end in
                 .xlsx (an Excel workbook) or .csv (comma-separated text,
                 UTF-8). An existing FILE is replaced only when the export
                 succeeds. Exit status: 0 done, 1 the export failed,
                 2 wrong arguments.
  --from TIME    Export only the records received at TIME or later.
  --to TIME      Export only the records received at TIME or earlier.
                 TIME is yyyy-mm-dd, yyyy-mm-ddThh:mm or yyyy-mm-ddThh:mm:ss
                 in the time the records show. Both ends are included; a
                 date alone means the start of that day for --from and its
                 end for --to (a time without seconds: that whole minute),
                 so --from 2026-12-22 --to 2026-12-22 is that whole day.
  -h, --help     Show this text and exit.
</source>
        <translation>用法：%1 [--export FILE [--from TIME] [--to TIME] | --help]

不带这些选项时 %1 打开窗口：接收 MX5310 仪器通过串口发送的测试记录，
保存在程序所在文件夹的 %2 中，并在表格中显示。其他参数交给 Qt，
例如 -platform 或 -style.

选项:
  --export FILE  把程序所在文件夹中 %2 的记录写入 FILE，不打开窗口，
                 写完即退出。FILE 必须以 .xlsx（Excel 工作簿） 或 .csv
                （逗号分隔的文本，UTF-8） 结尾。已有的 FILE 只在导出成功时
                 才被替换.
                 退出状态：0 完成，1 导出失败，2 参数错误.
  --from TIME    只导出在 TIME 或之后接收的记录.
  --to TIME      只导出在 TIME 或之前接收的记录.
                 TIME 为 yyyy-mm-dd，yyyy-mm-ddThh:mm 或 yyyy-mm-ddThh:mm:ss，
                 按记录显示的时间。两端都包括在内；只有日期时，--from 指那天的
                 开始，--to 指那天的结束（时间不带秒：指整分钟），因此
                 --from 2026-12-22 --to 2026-12-22 就是那一整天.
  -h，--help     显示本说明并退出。
</translation>
    </message>
    <message>
        <source>give --%1 only once.</source>
        <translation>--%1 只能给出一次。</translation>
    </message>
    <message>
        <source>--from and --to choose the records of an export: give --export FILE as well.</source>
        <translation>--from 和 --to 用于选择导出的记录：请同时给出 --export FILE。</translation>
    </message>
    <message>
        <source>%1 %2 is not a date and time of the form yyyy-mm-dd, yyyy-mm-ddThh:mm or yyyy-mm-ddThh:mm:ss.</source>
        <translation>%1 %2 不是 yyyy-mm-dd，yyyy-mm-ddThh:mm 或 yyyy-mm-ddThh:mm:ss 形式的日期时间。</translation>
    </message>
    <message>
        <source>--from %1 lies after --to %2, so no record could be exported.</source>
        <translation>--from %1 晚于 --to %2，没有可导出的记录。</translation>
    </message>
</context>
<context>
    <name>Instructions</name>
    <message>
        <source>Export to Excel</source>
        <comment>the export button, as the instructions name it</comment>
        <translation>导出Excel</translation>
    </message>
</context>
<context>
    <name>RecordExport</name>
    <message>
        <source>Cannot open the database %1: %2. Check that the file exists and that you may read it.</source>
        <translation>无法打开数据库 %1：%2。请确认该文件存在并且有读取权限。</translation>
    </message>
    <message>
        <source>Cannot read the records from %1: %2.</source>
        <translation>无法从 %1 读取记录：%2。</translation>
    </message>
    <message>
        <source>The database %1 has no table &quot;%2&quot;; it does not hold test records.</source>
        <translation>数据库 %1 中没有表 &quot;%2&quot;，其中没有测试记录。</translation>
    </message>
    <message>
        <source>The table &quot;%2&quot; in %1 has no fields to export.</source>
        <translation>%1 中的表 &quot;%2&quot; 没有可导出的字段。</translation>
    </message>
    <message>
        <source>Cannot write to the folder %1: %2. Choose a folder where you may create files.</source>
        <translation>无法写入文件夹 %1：%2。请选择有权创建文件的文件夹。</translation>
    </message>
    <message>
        <source>Cannot create a file in the folder %1. Choose another folder.</source>
        <translation>无法在文件夹 %1 中创建文件。请选择其他文件夹。</translation>
    </message>
    <message>
        <source>Cannot save %1: %2. Check that the name is not in use by a folder or a read-only file.</source>
        <translation>无法保存 %1：%2。请确认该名称没有被文件夹或只读文件占用。</translation>
    </message>
    <message>
        <source>Cannot write %1: %2. Check that the disk has free space and that you may write there.</source>
        <translation>无法写入 %1：%2。请确认磁盘有剩余空间并且有写入权限。</translation>
    </message>
    <message>
        <source>Cannot start the workbook %1: out of memory.</source>
        <translation>无法创建工作簿 %1：内存不足。</translation>
    </message>
    <message>
        <source>Cannot add sheet %1 to the workbook %2.</source>
        <translation>无法向工作簿 %2 添加第 %1 个工作表。</translation>
    </message>
    <message>
        <source>Cannot write the workbook %1: %2. Check that the disk has free space and that you may write there.</source>
        <translation>无法写入工作簿 %1：%2。请确认磁盘有剩余空间并且有写入权限。</translation>
    </message>
    <message>
        <source>Excel workbook (*.xlsx)</source>
        <translation>Excel 工作簿（*.xlsx）</translation>
    </message>
    <message>
        <source>CSV, comma-separated, UTF-8 (*.csv)</source>
        <translation>CSV，逗号分隔，UTF-8（*.csv）</translation>
    </message>
    <message>
        <source>Cannot export to %1: the file name must end in %2.</source>
        <translation>无法导出到 %1：文件名必须以 %2 结尾。</translation>
    </message>
    <message>
        <source> or </source>
        <translation> 或 </translation>
    </message>
    <message>
        <source>Cannot export to %1: it is a folder. Choose a file name.</source>
        <translation>无法导出到 %1：这是一个文件夹。请选择文件名。</translation>
    </message>
    <message>
        <source>Export cancelled; no file was written.</source>
        <translation>导出已取消，没有写入文件。</translation>
    </message>
    <message>
        <source>Exported 1 record to %1.</source>
        <translation>已导出 1 条记录到 %1。</translation>
    </message>
    <message>
        <source>Exported %1 records to %2.</source>
        <translation>已导出 %1 条记录到 %2。</translation>
    </message>
    <message>
        <source>Export failed: %1.</source>
        <translation>导出失败：%1。</translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) without a valid time of reception were left out of the range; an export of all records includes them.</source>
        <translation>
            <numerusform>有 %n 条记录没有有效的接收时间，未包含在该时间范围内；导出全部记录时会包含它们。</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 is in use by another program, and this folder is not writable for you, so it cannot be read safely: copy %2 first, together with %3 if it is there, to a folder you may write and export it there, or export once the other program has ended.</source>
        <translation>%1 正被另一个程序使用，而你无权写入这个文件夹，因此无法安全地读取它：请先把 %2（以及 %3，如果存在）复制到你有权写入的文件夹并在那里导出，或者等另一个程序结束后再导出。</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>磁盘上没有剩余空间</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>超出磁盘配额</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>文件过大</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>没有权限</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>不允许的操作</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>只读文件系统</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>输入/输出错误</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>没有那个文件或目录</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>不是目录</translation>
    </message>
    <message>
        <source>its scratch file cannot be written</source>
        <translation>无法写入其临时文件</translation>
    </message>
</context>
<context>
    <name>RescueStore</name>
    <message>
        <source>the folder cannot be made</source>
        <translation>无法创建该文件夹</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>该文件为只读</translation>
    </message>
    <message>
        <source>the file carries no identity</source>
        <translation>该文件没有标识</translation>
    </message>
    <message>
        <source>its table has too few fields</source>
        <translation>其表的字段太少</translation>
    </message>
</context>
<context>
    <name>SettingsFile</name>
    <message>
        <source>it is not a file</source>
        <translation>它不是文件</translation>
    </message>
    <message>
        <source>%1 cannot be written (%2)</source>
        <translation>无法写入 %1（%2）</translation>
    </message>
    <message>
        <source>line %1 is not used: it is neither name=value, a [section] nor a comment</source>
        <translation>第 %1 行未被使用：它既不是 name=value，也不是 [section] 或注释</translation>
    </message>
    <message>
        <source>line %1 is no [section] header: the settings below it, up to the next section, are not used</source>
        <translation>第 %1 行不是 [section] 节标题：其下直到下一节为止的设置均未被使用</translation>
    </message>
    <message>
        <source>%1 is a link to %2, which does not exist</source>
        <translation>%1 是指向 %2 的链接，但 %2 不存在</translation>
    </message>
    <message>
        <source>the name of the port for %1 holds a line break</source>
        <translation>%1 的端口名称含有换行符</translation>
    </message>
    <message>
        <source>%1 cannot be read (%2); its settings are not used</source>
        <translation>无法读取 %1（%2）；其中的设置均未使用</translation>
    </message>
    <message numerus="yes">
        <source>%n more line(s) not used</source>
        <translation>
            <numerusform>另有 %n 行未被使用</numerusform>
        </translation>
    </message>
    <message>
        <source>%1: %2</source>
        <comment>the file, then what is wrong in it</comment>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>; </source>
        <comment>between the lines said of the file</comment>
        <translation>；</translation>
    </message>
    <message>
        <source>it is larger than 1 MiB and is not read</source>
        <translation>它大于 1 MiB，未被读取</translation>
    </message>
    <message>
        <source>%1 is larger than 1 MiB and is not read: every setting has its default</source>
        <translation>%1 大于 1 MiB，未被读取：所有设置均为默认值</translation>
    </message>
    <message>
        <source>tarnwick.ini is over 1 MiB; defaults apply</source>
        <translation>tarnwick.ini 超过 1 MiB；使用默认设置</translation>
    </message>
    <message>
        <source>tarnwick.ini cannot be read; defaults apply</source>
        <translation>无法读取 tarnwick.ini；使用默认设置</translation>
    </message>
    <message>
        <source>tarnwick.ini: line %1 is not used</source>
        <translation>tarnwick.ini：第 %1 行未被使用</translation>
    </message>
    <message numerus="yes">
        <source>tarnwick.ini: %n line(s) are not used</source>
        <translation>
            <numerusform>tarnwick.ini：%n 行未被使用</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StatusLine</name>
    <message>
        <source>Port</source>
        <translation>端口</translation>
    </message>
    <message>
        <source>%1 open</source>
        <translation>%1 已打开</translation>
    </message>
    <message>
        <source>%1 not open</source>
        <translation>%1 未打开</translation>
    </message>
    <message>
        <source>%1 lost, waiting for the device to come back</source>
        <translation>%1 连接已断开，等待设备重新连接</translation>
    </message>
    <message>
        <source>database not open</source>
        <translation>数据库未打开</translation>
    </message>
    <message>
        <source>records: %1</source>
        <translation>记录 %1 条</translation>
    </message>
    <message>
        <source>frames received: %1</source>
        <translation>接收 %1 帧</translation>
    </message>
    <message>
        <source>no such device (is the adapter plugged in?)</source>
        <translation>没有该设备（适配器是否已插好？）</translation>
    </message>
    <message>
        <source>permission denied: join the group dialout (sudo adduser $USER dialout), then log in again</source>
        <translation>没有权限：请加入 dialout 组（sudo adduser $USER dialout），然后重新登录</translation>
    </message>
    <message>
        <source>busy: another program is using it</source>
        <translation>忙：另一个程序正在使用</translation>
    </message>
    <message>
        <source>the device cannot be opened: %1</source>
        <translation>无法打开该设备：%1</translation>
    </message>
    <message>
        <source>the device cannot be opened</source>
        <translation>无法打开该设备</translation>
    </message>
    <message>
        <source>%1 not open: %2</source>
        <translation>%1 未打开：%2</translation>
    </message>
    <message>
        <source>waiting for the device, it opens as soon as it is connected</source>
        <translation>等待设备，连接后立即打开</translation>
    </message>
    <message>
        <source>the table refuses field %1 (%2); rows are stored without it</source>
        <translation>表不接受字段 %1（%2），记录保存时不含该字段</translation>
    </message>
    <message>
        <source>yield %1 %</source>
        <translation>良率 %1 %</translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting to be saved</source>
        <translation>
            <numerusform>%n 条记录等待保存</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting to be saved: %1 (retrying)</source>
        <translation>
            <numerusform>%n 条记录等待保存：%1（自动重试）</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) refused by the table and not saved (%1)</source>
        <translation>
            <numerusform>%n 条记录被表拒绝，未保存（%1）</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saving %n record(s)…</source>
        <translation>
            <numerusform>正在保存 %n 条记录…</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) saved at the last exit were added</source>
        <translation>
            <numerusform>上次退出时保存的 %n 条记录已加入</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 cannot be added and is left as it is: %2</source>
        <translation>%1 无法加入，已原样保留：%2</translation>
    </message>
    <message>
        <source>waiting records cannot be put aside in a file: %1</source>
        <translation>等待中的记录无法另存到文件：%1</translation>
    </message>
    <message>
        <source>bytes of broken frames discarded: %1</source>
        <translation>丢弃损坏帧的字节 %1 个</translation>
    </message>
    <message>
        <source>record.db moved or removed; a new one started</source>
        <translation>record.db 被移动或删除，已新建一个</translation>
    </message>
    <message>
        <source>a rescue file cannot be added; left as it is</source>
        <translation>一个备份文件无法加入，已原样保留</translation>
    </message>
    <message>
        <source>waiting records cannot be put aside in a file</source>
        <translation>等待中的记录无法另存到文件</translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) refused by the table and not saved</source>
        <translation>
            <numerusform>%n 条记录被表拒绝，未保存</numerusform>
        </translation>
    </message>
    <message>
        <source>field %1 refused by the table; stored without it</source>
        <translation>表不接受字段 %1，保存时不含该字段</translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting: %1</source>
        <translation>
            <numerusform>%n 条记录待保存：%1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Server lost %n record(s); sending them again</source>
        <translation>
            <numerusform>服务器丢失 %n 条记录；正在重新发送</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 of %2: %3</source>
        <comment>the notice shown, how many notices wait, the notice</comment>
        <translation>（%1/%2）%3</translation>
    </message>
    <message numerus="yes">
        <source>Server had lost %n record(s); they were sent again</source>
        <translation>
            <numerusform>服务器曾丢失 %n 条记录；已重新发送</numerusform>
        </translation>
    </message>
    <message>
        <source>The server held other records under this station&apos;s numbers</source>
        <translation>服务器在本工位的编号下存有其他记录</translation>
    </message>
</context>
<context>
    <name>Store</name>
    <message>
        <source>the store is not open</source>
        <translation>数据库未打开</translation>
    </message>
    <message>
        <source>the table cannot be read: %1</source>
        <translation>无法读取表：%1</translation>
    </message>
    <message>
        <source>locked by another program</source>
        <translation>被另一个程序锁定</translation>
    </message>
    <message>
        <source>disk full</source>
        <translation>磁盘已满</translation>
    </message>
    <message>
        <source>database read-only</source>
        <translation>数据库只读</translation>
    </message>
    <message>
        <source>cannot write the file</source>
        <translation>无法写入文件</translation>
    </message>
    <message>
        <source>rows refused by the table</source>
        <translation>表拒绝了记录</translation>
    </message>
    <message>
        <source>database takes no writes</source>
        <translation>数据库无法写入</translation>
    </message>
    <message>
        <source>attempt to write a readonly database (the file is read-only)</source>
        <translation>数据库只读，无法写入（文件为只读）</translation>
    </message>
    <message>
        <source>The database cannot be used; check it and start the program again.</source>
        <translation>数据库不能正常使用，请确认后重新启动本程序</translation>
    </message>
    <message>
        <source>table &quot;%1&quot; has %2 fields; at least %3 are needed</source>
        <translation>表 &quot;%1&quot; 只有 %2 个字段，至少需要 %3 个</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is a view, not a table</source>
        <translation>&quot;%1&quot; 是视图，不是表</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is an index, not a table</source>
        <translation>&quot;%1&quot; 是索引，不是表</translation>
    </message>
    <message>
        <source>the file is a symbolic link to %1, which does not exist</source>
        <translation>该文件是符号链接，所指向的 %1 不存在</translation>
    </message>
</context>
<context>
    <name>tarnwick::ExportFileDialog</name>
    <message>
        <source>Export</source>
        <translation>导出Excel</translation>
    </message>
    <message>
        <source>Cannot export to %1: the file name must end in .xlsx or .csv. A name typed without an extension takes the one of the chosen file type.</source>
        <translation>无法导出到 %1：文件名必须以 .xlsx 或 .csv 结尾。输入不带扩展名的文件名时，将使用所选文件类型的扩展名。</translation>
    </message>
</context>
<context>
    <name>tarnwick::ExportRangeDialog</name>
    <message>
        <source>Export records</source>
        <translation>导出记录</translation>
    </message>
    <message>
        <source>All records</source>
        <translation>全部记录</translation>
    </message>
    <message>
        <source>Records received in a time range</source>
        <translation>在某段时间内接收的记录</translation>
    </message>
    <message>
        <source>From:</source>
        <translation>从：</translation>
    </message>
    <message>
        <source>To:</source>
        <translation>到：</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>导出</translation>
    </message>
    <message>
        <source>The range ends before it starts: set &quot;To&quot; to the time of &quot;From&quot; or later.</source>
        <translation>范围的结束早于开始：请把“到”设为“从”的时间或更晚。</translation>
    </message>
</context>
<context>
    <name>tarnwick::NameOnlyIconProvider</name>
    <message>
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>File</source>
        <translation>文件</translation>
    </message>
</context>
<context>
    <name>tarnwick::PortWatch</name>
    <message>
        <source>The port numbers cannot be saved and hold only until the program ends: %1</source>
        <translation>端口编号无法保存，只在程序结束前有效：%1</translation>
    </message>
    <message>
        <source>%1 has no number: Com 1 to Com 4 all belong to other ports (edit or delete tarnwick.ini to number the ports anew)</source>
        <translation>%1 没有编号：Com 1 至 Com 4 都已分配给其他端口（编辑或删除 tarnwick.ini 以重新编号）</translation>
    </message>
    <message>
        <source>%1 (set by TARNWICK_COM%2)</source>
        <translation>%1（由 TARNWICK_COM%2 设定）</translation>
    </message>
    <message>
        <source>%1 (not connected)</source>
        <translation>%1（未连接）</translation>
    </message>
    <message>
        <source>Port numbers cannot be saved (held until exit)</source>
        <translation>端口编号无法保存（只在程序结束前有效）</translation>
    </message>
    <message numerus="yes">
        <source>%n port(s) without a number: Com 1 to Com 4 are taken</source>
        <translation>
            <numerusform>%n 个端口没有编号：Com 1 至 Com 4 已分配</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>tarnwick::RecordWriter</name>
    <message>
        <source>the table&apos;s rules rolled the commit back</source>
        <translation>表的规则回滚了这次提交</translation>
    </message>
    <message>
        <source>the store file was moved or removed</source>
        <translation>数据库文件被移动或删除</translation>
    </message>
</context>
<context>
    <name>tarnwick::Station</name>
    <message numerus="yes">
        <source>%n record(s) could not be saved in %1; they are kept in %2 and are added to it at the next start.</source>
        <translation>
            <numerusform>%n 条记录未能保存到 %1；它们保存在 %2 中，下次启动时加入。</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) could be saved nowhere and are lost: %1</source>
        <translation>
            <numerusform>%n 条记录无处保存，已丢失：%1</numerusform>
        </translation>
    </message>
    <message>
        <source>record.db was moved or removed; a new one was started at %1</source>
        <translation>record.db 被移动或删除，已在 %1 新建一个</translation>
    </message>
</context>
<context>
    <name>tarnwick::StatusPanel</name>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Click here, or press Esc or Ctrl+K, once you have read the notice.</source>
        <translation>看过提示后，请点击此处，或按 Esc 或 Ctrl+K。</translation>
    </message>
</context>
<context>
    <name>tarnwick::Tarnwick</name>
    <message>
        <source>Tarnwick - MX5310 test records</source>
        <translation>Tarnwick - MX5310 测试记录</translation>
    </message>
    <message>
        <source>Export to Excel</source>
        <translation>导出Excel（Export）</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>Deleting the records failed; no record was deleted.
%1</source>
        <translation>删除记录失败，记录未被删除.
%1</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>导出Excel</translation>
    </message>
    <message>
        <source>Exporting records...</source>
        <translation>正在导出记录…</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Export failed.
%1</source>
        <translation>导出失败.
%1</translation>
    </message>
    <message>
        <source>%1 rows are too many to copy; use the export button for them.</source>
        <translation>%1 行太多，无法复制；请用导出按钮导出。</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message numerus="yes">
        <source>%n row(s) copied.</source>
        <translation>
            <numerusform>已复制 %n 行。</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Delete all %n record(s)?</source>
        <translation>
            <numerusform>删除全部 %n 条记录？</numerusform>
        </translation>
    </message>
    <message>
        <source>Delete records</source>
        <translation>删除记录</translation>
    </message>
    <message>
        <source>No database is open, so no record can be deleted.
%1
%2</source>
        <translation>没有打开的数据库，无法删除记录。
%1
%2</translation>
    </message>
    <message>
        <source>Trend</source>
        <translation>趋势图</translation>
    </message>
    <message>
        <source>Show the readings as a trend (Ctrl+T)</source>
        <translation>以趋势图显示读数（Ctrl+T）</translation>
    </message>
</context>
<context>
    <name>tarnwick::TrendWindow</name>
    <message>
        <source>Trend</source>
        <translation>趋势图</translation>
    </message>
    <message>
        <source>Last hour</source>
        <translation>最近一小时</translation>
    </message>
    <message>
        <source>Last 8 hours</source>
        <translation>最近 8 小时</translation>
    </message>
    <message>
        <source>Today</source>
        <translation>今天</translation>
    </message>
    <message>
        <source>All records</source>
        <translation>全部记录</translation>
    </message>
    <message>
        <source>Time range</source>
        <translation>时间范围</translation>
    </message>
    <message>
        <source>From:</source>
        <translation>从：</translation>
    </message>
    <message>
        <source>To:</source>
        <translation>到：</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Show all records</source>
        <translation>显示全部记录</translation>
    </message>
    <message>
        <source>Plot of %1</source>
        <translation>%1 的曲线</translation>
    </message>
    <message>
        <source>PASS / FAIL per hour</source>
        <translation>每小时 PASS / FAIL</translation>
    </message>
    <message>
        <source>Yield per hour</source>
        <translation>每小时良率</translation>
    </message>
    <message>
        <source>PASS</source>
        <translation>PASS</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>FAIL</translation>
    </message>
    <message>
        <source>From</source>
        <translation>从</translation>
    </message>
    <message>
        <source>To</source>
        <translation>到</translation>
    </message>
    <message>
        <source>No record was received in the last hour.</source>
        <translation>最近一小时内没有接收到记录。</translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) in range, %1 FAIL: too many to mark one by one, shown as a band.</source>
        <translation>
            <numerusform>范围内 %n 条记录，FAIL %1 条：太多，无法逐条标出，以色带显示。</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) in range.</source>
        <translation>
            <numerusform>范围内 %n 条记录。</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) without a valid time of reception are not drawn.</source>
        <translation>
            <numerusform>%n 条记录没有有效的接收时间，未绘出。</numerusform>
        </translation>
    </message>
    <message>
        <source>The records cannot be read for the trend: %1</source>
        <translation>无法读取记录以绘制趋势图：%1</translation>
    </message>
    <message>
        <source>%1: PASS %2, FAIL %3, yield %4 %</source>
        <translation>%1：PASS %2，FAIL %3，良率 %4 %</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1（%2）</translation>
    </message>
    <message>
        <source>Plus and minus zoom the time axis, the arrow keys move it, Home shows the whole range, End its end. Shift with an arrow key puts a cursor on the plots and moves it by a pixel, with Ctrl too by a tenth of the view; the line below the plots shows the record nearest it; Escape removes it.</source>
        <translation>加号和减号缩放时间轴，方向键移动时间轴，Home 显示整个范围，End 显示其末尾。Shift 加方向键在图上放置光标并按一个像素移动它，再加 Ctrl 则按视图的十分之一移动；图下方的一行显示离光标最近的记录；Esc 移除光标。</translation>
    </message>
    <message>
        <source>Record at the pointer or the cursor</source>
        <translation>指针或光标处的记录</translation>
    </message>
</context>
</TS>
