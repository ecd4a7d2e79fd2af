<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>QVelto::VeltoTrayIcon</name>
    <message>
        <source>Open %1</source>
        <translation>打开 %1</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>退出</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>%1 already running.</source>
        <translation>%1 已在运行。</translation>
    </message>
    <message>
        <source>Failed to load OpenSSL.</source>
        <translation>无法加载 OpenSSL。</translation>
    </message>
    <message>
        <source>Failed to configure system service.</source>
        <translation>无法配置系统服务。</translation>
    </message>
    <message>
        <source>Failed to create server list data base.</source>
        <translation>无法创建服务器列表数据库。</translation>
    </message>
</context>
<context>
    <name>QVelto::ServerListModel</name>
    <message>
        <source>Random</source>
        <translation>随机</translation>
    </message>
</context>
</TS>
