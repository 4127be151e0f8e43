// How the host libproxy's answer reads for libcurl: the first proxy libcurl
// can use, in libproxy's order, with the port its scheme implies (libcurl's
// own default is 1080 whatever the scheme) and the credentials it carried;
// direct where libproxy says so or names only proxies libcurl can't use;
// nothing, so the caller falls back, where the answer names nothing.

#include "update/SystemProxy.h"

#include <QtTest>

class tst_SystemProxy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theAnswerReadsForLibcurl_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QByteArray>("proxy");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("direct") << QByteArray("direct://\n") << true << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("http, then direct") << QByteArray("http://proxy.example:3128\ndirect://\n") << true
                                           << QByteArray("http://proxy.example:3128") << QByteArray() << QByteArray();
        QTest::newRow("http without a port") << QByteArray("http://proxy.example\n") << true
                                             << QByteArray("http://proxy.example:80") << QByteArray() << QByteArray();
        QTest::newRow("https without a port") << QByteArray("https://proxy.example\n") << true
                                              << QByteArray("https://proxy.example:443") << QByteArray() << QByteArray();
        QTest::newRow("socks resolves names itself") << QByteArray("socks://s.example\n") << true
                                                     << QByteArray("socks5h://s.example:1080") << QByteArray() << QByteArray();
        QTest::newRow("socks4") << QByteArray("socks4://s.example:9050\n") << true << QByteArray("socks4a://s.example:9050")
                                << QByteArray() << QByteArray();
        QTest::newRow("an unusable one is passed over") << QByteArray("ftp://f.example:21\nhttp://p.example:8080\n") << true
                                                        << QByteArray("http://p.example:8080") << QByteArray() << QByteArray();
        QTest::newRow("direct before a proxy") << QByteArray("direct://\nhttp://p.example:8080\n") << true << QByteArray()
                                               << QByteArray() << QByteArray();
        QTest::newRow("credentials") << QByteArray("http://me:s%40cret@p.example:8080\n") << true
                                     << QByteArray("http://p.example:8080") << QByteArray("me") << QByteArray("s@cret");
        QTest::newRow("only unusable ones: direct") << QByteArray("ftp://f.example:21\nnonsense\n") << true << QByteArray()
                                                    << QByteArray() << QByteArray();
        QTest::newRow("nothing at all") << QByteArray("\n") << false << QByteArray() << QByteArray() << QByteArray();
    }
    void theAnswerReadsForLibcurl()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, answered);
        QFETCH(QByteArray, proxy);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        const std::optional<SystemProxy::Choice> choice = SystemProxy::fromAnswer(answer);
        QCOMPARE(choice.has_value(), answered);
        if (!choice)
            return;
        QCOMPARE(choice->proxy, proxy);
        QCOMPARE(choice->user, user);
        QCOMPARE(choice->password, password);
    }
};

QTEST_GUILESS_MAIN(tst_SystemProxy)
#include "tst_SystemProxy.moc"
